#pragma once

#include <cstddef>
#include <vector>

namespace Quillotron
{
// A listener list for message-thread use that calls its listeners in the order in which they
// were added. Each listener is held once. A listener removed during a call is not called
// afterwards in that call; one added during a call is first called by the next call.
// The list must outlive every call made on it.
template <class ListenerClass>
class OrderedListenerList
{
public:
    OrderedListenerList() = default;
    OrderedListenerList (const OrderedListenerList&) = delete;
    OrderedListenerList& operator= (const OrderedListenerList&) = delete;

    void add (ListenerClass* listener)
    {
        if (listener != nullptr && ! contains (listener))
            listeners.push_back (listener);
    }

    void remove (ListenerClass* listener)
    {
        for (size_t i = 0; i < listeners.size(); ++i)
        {
            if (listeners[i] != listener)
                continue;

            listeners.erase (listeners.begin() + (std::ptrdiff_t) i);

            for (auto* it : activeCalls)
            {
                if (i < it->end)
                    --it->end;
                if (i < it->next)
                    --it->next;
            }
            return;
        }
    }

    bool contains (ListenerClass* listener) const noexcept
    {
        for (auto* l : listeners)
            if (l == listener)
                return true;
        return false;
    }

    int size() const noexcept { return (int) listeners.size(); }
    bool isEmpty() const noexcept { return listeners.empty(); }

    void clear()
    {
        listeners.clear();
        for (auto* it : activeCalls)
            it->end = it->next = 0;
    }

    // Calls callback (listener&) on every listener, in the order of addition.
    template <typename Callback>
    void call (Callback&& callback)
    {
        CallState state { 0, listeners.size() };
        ActiveCall active (*this, state);

        while (state.next < state.end && state.next < listeners.size())
        {
            auto* listener = listeners[state.next++];
            callback (*listener);
        }
    }

    // Calls a member function with the given arguments on every listener, in order.
    template <typename... MethodArgs, typename... Args>
    void call (void (ListenerClass::*method) (MethodArgs...), Args&&... args)
    {
        call ([&] (ListenerClass& l) { (l.*method) (args...); });
    }

private:
    struct CallState
    {
        size_t next, end;
    };

    struct ActiveCall
    {
        ActiveCall (OrderedListenerList& l, CallState& s) : list (&l), state (&s) { list->activeCalls.push_back (state); }

        ~ActiveCall()
        {
            auto& calls = list->activeCalls;
            for (size_t i = calls.size(); i-- > 0;)
            {
                if (calls[i] == state)
                {
                    calls.erase (calls.begin() + (std::ptrdiff_t) i);
                    return;
                }
            }
        }

        OrderedListenerList* list;
        CallState* state;
    };

    std::vector<ListenerClass*> listeners;
    std::vector<CallState*> activeCalls;
};
} // namespace Quillotron
