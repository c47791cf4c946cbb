#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

namespace ql3
{
// Parameter changes that arrive off the message thread (host automation on the audio thread,
// host threads), waiting to be reacted to on the message thread in arrival order.
// Any number of producers, one consumer. Preallocated; push never allocates, locks or waits.
//
// Overflow: when the ring is full, a change is coalesced into one overflow slot per parameter
// (the latest value wins). From then on every change coalesces there until the consumer has
// taken the overflow, so no change can overtake an older one of the same parameter; the
// consumer applies the ring's changes first, then the overflowed parameters in index order.
class ReactionQueue
{
public:
    static constexpr int maxParameters = 32;

    explicit ReactionQueue (int capacityPowerOfTwo)
        : capacity ((std::uint32_t) capacityPowerOfTwo), mask (capacity - 1), cells (new Cell[capacity])
    {
        for (std::uint32_t i = 0; i < capacity; ++i)
            cells[i].sequence.store (i, std::memory_order_relaxed);
    }

    // Any thread but the consumer's.
    void push (int parameter, float value) noexcept
    {
        if (overflowMask.load (std::memory_order_acquire) == 0 && tryPush (parameter, value))
            return;

        overflowValues[parameter].store (value, std::memory_order_release);
        overflowMask.fetch_or (1u << parameter, std::memory_order_acq_rel);
        overflows.fetch_add (1, std::memory_order_relaxed);
    }

    // Consumer: calls fn (parameter, value) for every waiting change, in order.
    template <typename Fn>
    void drain (Fn&& fn)
    {
        int parameter = 0;
        float value = 0.0f;
        while (tryPop (parameter, value))
            fn (parameter, value);

        auto overflowed = overflowMask.exchange (0, std::memory_order_acq_rel);
        for (int p = 0; overflowed != 0; ++p, overflowed >>= 1)
            if ((overflowed & 1u) != 0)
                fn (p, overflowValues[p].load (std::memory_order_acquire));
    }

    // Consumer: forgets every waiting change.
    void clear()
    {
        drain ([] (int, float) {});
    }

    // Consumer: whether a change of this parameter is waiting (one still being pushed may be missed).
    bool isWaiting (int parameter) const noexcept
    {
        if ((overflowMask.load (std::memory_order_acquire) & (1u << parameter)) != 0)
            return true;
        const auto end = enqueuePos.load (std::memory_order_acquire);
        for (auto pos = dequeuePos.load (std::memory_order_relaxed); pos != end; ++pos)
        {
            const auto& cell = cells[pos & mask];
            if (cell.sequence.load (std::memory_order_acquire) == pos + 1
                && cell.parameter.load (std::memory_order_relaxed) == parameter)
                return true;
        }
        return false;
    }

    bool isEmpty() const noexcept
    {
        return overflowMask.load (std::memory_order_acquire) == 0
               && enqueuePos.load (std::memory_order_acquire) == dequeuePos.load (std::memory_order_acquire);
    }

    std::uint64_t getNumOverflows() const noexcept { return overflows.load (std::memory_order_relaxed); }

private:
    struct Cell
    {
        std::atomic<std::uint32_t> sequence { 0 };
        std::atomic<int> parameter { 0 };
        std::atomic<float> value { 0.0f };
    };

    // Bounded multi-producer queue after D. Vyukov: each cell's sequence tells whose turn it is.
    bool tryPush (int parameter, float value) noexcept
    {
        auto pos = enqueuePos.load (std::memory_order_relaxed);
        for (;;)
        {
            auto& cell = cells[pos & mask];
            const auto seq = cell.sequence.load (std::memory_order_acquire);
            const auto diff = (std::int32_t) (seq - pos);
            if (diff == 0)
            {
                if (enqueuePos.compare_exchange_weak (pos, pos + 1, std::memory_order_relaxed))
                {
                    cell.parameter.store (parameter, std::memory_order_relaxed);
                    cell.value.store (value, std::memory_order_relaxed);
                    cell.sequence.store (pos + 1, std::memory_order_release);
                    return true;
                }
            }
            else if (diff < 0)
                return false; // full
            else
                pos = enqueuePos.load (std::memory_order_relaxed);
        }
    }

    bool tryPop (int& parameter, float& value) noexcept
    {
        const auto pos = dequeuePos.load (std::memory_order_relaxed);
        auto& cell = cells[pos & mask];
        const auto seq = cell.sequence.load (std::memory_order_acquire);
        if ((std::int32_t) (seq - (pos + 1)) < 0)
            return false; // empty (or a producer has not finished its cell yet)
        parameter = cell.parameter.load (std::memory_order_relaxed);
        value = cell.value.load (std::memory_order_relaxed);
        cell.sequence.store (pos + capacity, std::memory_order_release);
        dequeuePos.store (pos + 1, std::memory_order_release);
        return true;
    }

    const std::uint32_t capacity, mask;
    std::unique_ptr<Cell[]> cells;
    std::atomic<std::uint32_t> enqueuePos { 0 };
    std::atomic<std::uint32_t> dequeuePos { 0 };
    std::atomic<std::uint32_t> overflowMask { 0 };
    std::atomic<float> overflowValues[maxParameters] {};
    std::atomic<std::uint64_t> overflows { 0 };
};
} // namespace ql3
