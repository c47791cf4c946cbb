/*
 * Checks the calling order of OrderedListenerList and what happens when listeners change the list
 * during a call. Probes write to one shared log, so its entries show who was called and in which
 * order. Their onCall hook runs in the middle of a call and is where the tests add, remove or call
 * again.
 */
#include <gtest/gtest.h>

#include <core/OrderedListenerList.h>

#include <functional>
#include <string>
#include <vector>

namespace
{
struct Probe
{
    explicit Probe (std::string n, std::vector<std::string>& l) : name (std::move (n)), log (l) {}
    void hello (int n)
    {
        // Logged before the hook runs, so a probe that removes itself still leaves its entry.
        log.push_back (name + std::to_string (n));
        if (onCall)
            onCall();
    }
    void ping() { log.push_back (name); }
    std::string name;
    std::vector<std::string>& log;
    std::function<void()> onCall;
};

using List = Quillotron::OrderedListenerList<Probe>;

TEST (OrderedListenerList, CallsInOrderOfAdditionAndHoldsEachOnce)
{
    std::vector<std::string> log;
    Probe a ("a", log), b ("b", log), c ("c", log);
    List list;
    list.add (&b);
    list.add (&a);
    list.add (&c);
    // Adding a again neither moves nor doubles it, and the null below is ignored, so the size
    // stays 3.
    list.add (&a);
    list.add (nullptr);
    EXPECT_EQ (list.size(), 3);

    list.call (&Probe::hello, 1);
    EXPECT_EQ (log, (std::vector<std::string> { "b1", "a1", "c1" }));

    list.remove (&a);
    list.call ([] (Probe& p) { p.hello (2); });
    list.call (&Probe::ping);
    EXPECT_EQ (log, (std::vector<std::string> { "b1", "a1", "c1", "b2", "c2", "b", "c" }));
}

TEST (OrderedListenerList, RemovalDuringACall)
{
    struct Case
    {
        const char* what;
        int caller;  // index of the listener that removes
        int removed; // index of the listener it removes
        std::vector<std::string> expected;
    };

    // Removing "a" while "c" is being called shifts "d" from index 3 to 2; it must still be
    // called, and once. A listener removed before its turn is not called.
    const Case cases[] = {
        { "itself", 1, 1, { "a", "b", "c", "d" } },
        { "a later one", 1, 2, { "a", "b", "d" } },
        { "an earlier one", 2, 0, { "a", "b", "c", "d" } },
        { "the last one", 0, 3, { "a", "b", "c" } },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        std::vector<std::string> log;
        Probe probes[] = { Probe ("a", log), Probe ("b", log), Probe ("c", log), Probe ("d", log) };
        List list;
        for (auto& p : probes)
            list.add (&p);

        probes[c.caller].onCall = [&] { list.remove (&probes[c.removed]); };
        list.call ([] (Probe& p) { p.log.push_back (p.name); if (p.onCall) p.onCall(); });
        EXPECT_EQ (log, c.expected);
        EXPECT_EQ (list.size(), 3);
    }
}

TEST (OrderedListenerList, RemovingEveryoneAndAddingDuringACall)
{
    std::vector<std::string> log;
    Probe a ("a", log), b ("b", log), c ("c", log);
    List list;
    list.add (&a);
    list.add (&b);

    a.onCall = [&] { list.add (&c); }; // not called in this call
    // Empties the list, including the c that a has just added.
    b.onCall = [&] { list.clear(); };
    list.call (&Probe::hello, 1);
    EXPECT_EQ (log, (std::vector<std::string> { "a1", "b1" }));
    EXPECT_TRUE (list.isEmpty());

    // Otherwise a would add c again during the next call.
    a.onCall = nullptr;
    list.add (&a);
    list.add (&c);
    list.call (&Probe::hello, 2);
    EXPECT_EQ (log, (std::vector<std::string> { "a1", "b1", "a2", "c2" }));
}

TEST (OrderedListenerList, NestedCallsBothSeeRemovals)
{
    std::vector<std::string> log;
    Probe a ("a", log), b ("b", log), c ("c", log);
    List list;
    list.add (&a);
    list.add (&b);
    list.add (&c);

    bool nested = false;
    a.onCall = [&]
    {
        // The nested call reaches a again; this stops endless recursion.
        if (nested)
            return;
        nested = true;
        b.onCall = [&] { list.remove (&c); };
        list.call (&Probe::hello, 2); // a2 b2, c removed there
    };
    // The outer call logs a1, the inner one a2 and b2, where c is removed. Back in the outer call
    // b1 follows and c is skipped; b's second removal of c has no effect.
    list.call (&Probe::hello, 1);
    EXPECT_EQ (log, (std::vector<std::string> { "a1", "a2", "b2", "b1" }));
}
} // namespace
