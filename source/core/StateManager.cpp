/*
 * Moves each value between three places: the ValueTree, a mirror that other threads read, and the
 * transport and playlist managers. A write on a thread that may touch the tree goes straight into
 * it, and the tree's callbacks then refresh the mirror and notify listeners. A write from
 * elsewhere raises a pending count, stores the value in the mirror and posts the tree write; until
 * that count returns to zero, refreshes from the tree leave that mirror entry alone. Manager
 * callbacks feed the same write functions, and a full sync replaces the playlist children.
 */
#include "StateManager.h"

namespace Quillotron
{
const juce::Identifier StateManager::treeType { "QuillotronState" };
const juce::Identifier StateManager::playlistType { "Playlist" };
const juce::Identifier StateManager::transportType { "Transport" };
const juce::Identifier StateManager::playlistItemType { "PlaylistItem" };
const juce::Identifier StateManager::propIsPlaying { "isPlaying" };
const juce::Identifier StateManager::propPosition { "position" };
const juce::Identifier StateManager::propLoopEnabled { "loopEnabled" };
const juce::Identifier StateManager::propLoopStart { "loopStart" };
const juce::Identifier StateManager::propLoopEnd { "loopEnd" };
const juce::Identifier StateManager::propActiveFileId { "activeFileId" };
const juce::Identifier StateManager::propFilePath { "filePath" };
const juce::Identifier StateManager::propFileName { "fileName" };
const juce::Identifier StateManager::propFileId { "fileId" };

namespace
{
const juce::Identifier propDuration { "duration" };

// These fields are bools in the tree but travel as doubles through the API and the mirror, so each
// crossing converts them.
bool isBoolField (StateManager::TransportField field)
{
    return field == StateManager::TransportField::isPlaying || field == StateManager::TransportField::loopEnabled;
}

juce::var toVar (StateManager::TransportField field, double value)
{
    if (isBoolField (field))
        return value != 0.0;
    return value;
}
} // namespace

StateManager::StateManager()
{
    // The atomics in these arrays have no initialisers, and the refresh below reads the pending
    // counts, so each one is set first.
    for (size_t i = 0; i < (size_t) TransportField::count; ++i)
    {
        mirror.values[i].store (defaultFor ((TransportField) i));
        mirror.pendingWrites[i].store (0);
    }

    state = juce::ValueTree (treeType);
    state.appendChild (juce::ValueTree (playlistType), nullptr);

    juce::ValueTree transport (transportType);
    transport.setProperty (propIsPlaying, false, nullptr);
    transport.setProperty (propPosition, 0.0, nullptr);
    transport.setProperty (propLoopEnabled, false, nullptr);
    transport.setProperty (propLoopStart, 0.0, nullptr);
    transport.setProperty (propLoopEnd, 1.0, nullptr);
    state.appendChild (transport, nullptr);

    refreshTransportMirror();
    refreshActiveIdMirror (true);

    // Attached only now, so that building the nodes above triggers no callbacks; the mirror had to
    // be filled by hand for the same reason.
    state.addListener (this);
}

StateManager::~StateManager()
{
    aliveToken->alive.store (false, std::memory_order_release);
    state.removeListener (this);

    // The managers are held as raw pointers, so they must still exist here, or have been detached
    // earlier through setManagers.
    if (transportManager != nullptr)
        transportManager->removeListener (this);
    if (playlistManager != nullptr)
        playlistManager->removeListener (this);
}

//==============================================================================
const juce::Identifier& StateManager::propertyFor (TransportField field)
{
    switch (field)
    {
        case TransportField::isPlaying: return propIsPlaying;
        case TransportField::position: return propPosition;
        case TransportField::loopEnabled: return propLoopEnabled;
        case TransportField::loopStart: return propLoopStart;
        case TransportField::loopEnd: return propLoopEnd;
        case TransportField::duration:
        case TransportField::count: break;
    }
    return propDuration;
}

double StateManager::defaultFor (TransportField field)
{
    // The loop end must match the 1.0 that the constructor puts in the tree, so that a missing
    // property reads like a fresh one.
    return field == TransportField::loopEnd ? 1.0 : 0.0;
}

// Looked up on each use because the node can be removed or replaced; when there is none the result
// is an invalid tree, whose properties read as void.
juce::ValueTree StateManager::transportNode() const { return state.getChildWithName (transportType); }
juce::ValueTree StateManager::playlistNode() const { return state.getChildWithName (playlistType); }

void StateManager::refreshTransportMirror (TransportField field)
{
    const auto i = (size_t) field;
    if (mirror.pendingWrites[i].load() > 0)
        return; // a newer value from another thread is on its way to the tree

    // The node stays in a local because v refers to a value inside it.
    const auto node = transportNode();
    const auto& v = node.getProperty (propertyFor (field));
    double value = defaultFor (field);

    if (! v.isVoid())
        value = isBoolField (field) ? ((bool) v ? 1.0 : 0.0) : (double) v;

    mirror.values[i].store (value);
}

void StateManager::refreshTransportMirror()
{
    mirror.hasTransportNode.store (transportNode().isValid());
    for (size_t i = 0; i < (size_t) TransportField::count; ++i)
        refreshTransportMirror ((TransportField) i);
}

void StateManager::refreshActiveIdMirror (bool force)
{
    const auto node = playlistNode();
    mirror.hasPlaylistNode.store (node.isValid());
    const auto& v = node.getProperty (propActiveFileId);

    // The count and the string share one lock, so no write from another thread can slip in between
    // the check and the assignment.
    const juce::SpinLock::ScopedLockType sl (mirror.activeIdLock);
    if (mirror.pendingActiveIdWrites > 0 && ! force)
        return;
    mirror.activeId = v.toString();
}

double StateManager::getTransportValue (TransportField field) const
{
    // Here the tree wins over the mirror, so this thread can still read the old value while a
    // write from another thread is queued.
    if (messageThread::mayTouchModel())
    {
        const auto node = transportNode();
        const auto& v = node.getProperty (propertyFor (field));
        if (v.isVoid())
            return defaultFor (field);
        return isBoolField (field) ? ((bool) v ? 1.0 : 0.0) : (double) v;
    }

    return mirror.values[(size_t) field].load();
}

void StateManager::writeTransportValue (TransportField field, double value)
{
    const auto createsNode = field == TransportField::duration;

    if (messageThread::mayTouchModel())
    {
        auto node = transportNode();
        if (! node.isValid())
        {
            // Only a duration write builds the node. It then holds nothing but the duration, and
            // the other fields read as their defaults.
            if (! createsNode)
                return;
            node = juce::ValueTree (transportType);
            state.appendChild (node, nullptr);
        }
        node.setProperty (propertyFor (field), toVar (field, value), nullptr);
        return;
    }

    if (! createsNode && ! mirror.hasTransportNode.load())
        return;

    const auto i = (size_t) field;
    // Raised before the value is stored, so that a refresh starting in between does not put the
    // old tree value back. Say another thread writes positions 3.0 and 5.0: the count is 2 and the
    // mirror holds 5.0. The first posted call lowers the count to 1 and puts 3.0 in the tree, but
    // the mirror keeps 5.0; the second reaches 0 and both hold 5.0.
    mirror.pendingWrites[i].fetch_add (1);
    mirror.values[i].store (isBoolField (field) ? (value != 0.0 ? 1.0 : 0.0) : value);

    const auto posted = messageThread::post (aliveToken, [this, field, value, i]
    {
        mirror.pendingWrites[i].fetch_sub (1);
        writeTransportValue (field, value);
        // Needed as well as the tree callback, because setting a property to the value it already
        // has sends none, and the node may have gone since the post.
        refreshTransportMirror (field);
    });

    // Without this the count would stay above zero and block later refreshes of this field.
    if (! posted)
        mirror.pendingWrites[i].fetch_sub (1);
}

void StateManager::modifyTree (std::function<void (juce::ValueTree&)> change)
{
    if (messageThread::mayTouchModel())
    {
        change (state);
        return;
    }

    // The change may run after this function has returned, so it must own what it uses and the
    // caller cannot count on its effect yet.
    messageThread::post (aliveToken, [this, c = std::move (change)] { c (state); });
}

//==============================================================================
void StateManager::setTransportPlaying (bool playing)
{
    writeTransportValue (TransportField::isPlaying, playing ? 1.0 : 0.0);
}

void StateManager::setTransportPosition (double seconds)
{
    writeTransportValue (TransportField::position, seconds);
}

void StateManager::setActiveFileId (const juce::Identifier& id)
{
    const auto text = id.toString();

    if (messageThread::mayTouchModel())
    {
        auto node = playlistNode();
        if (node.isValid())
            node.setProperty (propActiveFileId, text, nullptr);
        return;
    }

    if (! mirror.hasPlaylistNode.load())
        return;

    {
        const juce::SpinLock::ScopedLockType sl (mirror.activeIdLock);
        ++mirror.pendingActiveIdWrites;
        mirror.activeId = text;
    }

    const auto posted = messageThread::post (aliveToken, [this, text]
    {
        {
            // The lock is released before the tree write below: that write calls back into
            // refreshActiveIdMirror, which takes the same lock, and a SpinLock is not re-entrant.
            const juce::SpinLock::ScopedLockType sl (mirror.activeIdLock);
            --mirror.pendingActiveIdWrites;
        }
        auto node = playlistNode();
        if (node.isValid())
            node.setProperty (propActiveFileId, text, nullptr);
        refreshActiveIdMirror();
    });

    if (! posted)
    {
        const juce::SpinLock::ScopedLockType sl (mirror.activeIdLock);
        --mirror.pendingActiveIdWrites;
    }
}

juce::Identifier StateManager::getActiveFileId() const
{
    juce::String text;

    if (messageThread::mayTouchModel())
    {
        text = playlistNode().getProperty (propActiveFileId).toString();
    }
    else
    {
        const juce::SpinLock::ScopedLockType sl (mirror.activeIdLock);
        text = mirror.activeId;
    }

    // An Identifier must not be built from an empty string, so no active file comes back as a null
    // Identifier.
    if (text.isEmpty())
        return {};
    return juce::Identifier (text);
}

void StateManager::addListener (Listener* listener) { listeners.add (listener); }
void StateManager::removeListener (Listener* listener) { listeners.remove (listener); }

juce::Identifier StateManager::generateUniqueId()
{
    static std::atomic<std::uint32_t> counter { 0 };
    // The counter separates ids made within the same millisecond, on whichever thread: two calls
    // at time 5000 can give item_5000_1 and item_5000_2.
    const auto n = counter.fetch_add (1) + 1;
    return juce::Identifier ("item_" + juce::String (juce::Time::currentTimeMillis()) + "_" + juce::String (n));
}

//==============================================================================
void StateManager::routePropertyChange (const juce::ValueTree& node)
{
    try
    {
        // A change on a playlist item matches neither type and reaches listeners through
        // stateChanged alone.
        if (node.hasType (transportType))
            listeners.call ([] (Listener& l) { l.transportStateChanged(); });
        else if (node.hasType (playlistType))
            listeners.call ([] (Listener& l) { l.playlistChanged(); });

        // The catch below keeps a listener's exception from unwinding through the ValueTree's own
        // notification.
        listeners.call ([this] (Listener& l) { l.stateChanged (state); });
    }
    catch (...)
    {
    }
}

void StateManager::routeStructureChange()
{
    listeners.call ([] (Listener& l) { l.playlistChanged(); });
    listeners.call ([this] (Listener& l) { l.stateChanged (state); });
}

void StateManager::valueTreePropertyChanged (juce::ValueTree& tree, const juce::Identifier& property)
{
    // The root's listener also hears about deeper nodes, but only its direct children feed the
    // mirror. The mirror is refreshed before routing, so listeners find it up to date.
    if (tree.getParent() == state)
    {
        if (tree.hasType (transportType))
        {
            for (size_t i = 0; i < (size_t) TransportField::count; ++i)
                if (property == propertyFor ((TransportField) i))
                    refreshTransportMirror ((TransportField) i);
        }
        else if (tree.hasType (playlistType) && property == propActiveFileId)
        {
            refreshActiveIdMirror();
        }
    }

    routePropertyChange (tree);
}

void StateManager::valueTreeChildAdded (juce::ValueTree& parent, juce::ValueTree&)
{
    if (parent == state)
    {
        refreshTransportMirror();
        refreshActiveIdMirror();
    }
    routeStructureChange();
}

void StateManager::valueTreeChildRemoved (juce::ValueTree& parent, juce::ValueTree&, int)
{
    // With a node gone, its mirror entries fall back to defaults and its flag turns false, which
    // makes other threads' writes to it return early, except for the duration.
    if (parent == state)
    {
        refreshTransportMirror();
        refreshActiveIdMirror();
    }
    routeStructureChange();
}

void StateManager::valueTreeChildOrderChanged (juce::ValueTree& parent, int, int)
{
    // Node lookup takes the first child of a type, so a new order can change which node is meant.
    if (parent == state)
    {
        refreshTransportMirror();
        refreshActiveIdMirror();
    }
    routeStructureChange();
}

void StateManager::valueTreeParentChanged (juce::ValueTree&)
{
    listeners.call ([this] (Listener& l) { l.stateChanged (state); });
}

void StateManager::valueTreeRedirected (juce::ValueTree&)
{
    refreshTransportMirror();
    refreshActiveIdMirror();
}

//==============================================================================
void StateManager::transportStateChanged (TransportManager::TransportState newState)
{
    // Paused and Stopped both store false, so going from one to the other leaves the tree
    // unchanged; the direct call below still tells the listeners.
    setTransportPlaying (newState == TransportManager::TransportState::Playing);
    listeners.call ([] (Listener& l) { l.transportStateChanged(); });
}

void StateManager::transportPositionChanged (double positionSeconds)
{
    setTransportPosition (positionSeconds);
}

void StateManager::loopStateChanged (bool enabled, double startSeconds, double endSeconds)
{
    // Each write routes its own change, so a listener called after the second one sees the new
    // start with the old end.
    writeTransportValue (TransportField::loopEnabled, enabled ? 1.0 : 0.0);
    writeTransportValue (TransportField::loopStart, startSeconds);
    writeTransportValue (TransportField::loopEnd, endSeconds);
}

void StateManager::playlistItemsChanged()
{
    // Replacing 2 items with 3 already calls playlistChanged five times through the tree. The call
    // below adds one more, which is the only one when both lists are empty.
    syncStateFromManagers();
    listeners.call ([] (Listener& l) { l.playlistChanged(); });
}

void StateManager::currentItemChanged (const juce::String&) {}

//==============================================================================
void StateManager::setManagers (AudioEngine* engine, TransportManager* transport, PlaylistManager* playlist, MeteringService* metering)
{
    // The old managers are left before the pointers are overwritten, so passing the same ones
    // again does not register this object twice.
    if (transportManager != nullptr)
        transportManager->removeListener (this);
    if (playlistManager != nullptr)
        playlistManager->removeListener (this);

    audioEngine = engine;
    transportManager = transport;
    playlistManager = playlist;
    meteringService = metering;

    if (transportManager != nullptr)
        transportManager->addListener (this);
    if (playlistManager != nullptr)
        playlistManager->addListener (this);

    syncStateFromManagers();
}

void StateManager::syncStateFromManagers()
{
    if (transportManager == nullptr || playlistManager == nullptr)
        return;

    // Reads the tree directly, so this function must be called where the tree may be touched.
    if (transportNode().isValid())
    {
        setTransportPlaying (transportManager->getState() == TransportManager::TransportState::Playing);
        setTransportPosition (transportManager->getPosition());
        writeTransportValue (TransportField::loopEnabled, transportManager->isLoopEnabled() ? 1.0 : 0.0);
        writeTransportValue (TransportField::loopStart, transportManager->getLoopStart());
        writeTransportValue (TransportField::loopEnd, transportManager->getLoopEnd());
    }

    // A snapshot that the lambda copies, so the rebuild does not depend on later playlist changes.
    const auto items = playlistManager->getAllItems();

    modifyTree ([this, items] (juce::ValueTree&)
    {
        auto node = playlistNode();
        if (! node.isValid())
            return;

        // Runs backwards so that the remaining indexes stay valid. Only children go; the node's
        // own properties, such as the active id, survive.
        for (int i = node.getNumChildren(); --i >= 0;)
            node.removeChild (i, nullptr);

        for (const auto& item : items)
        {
            // Filled before it is appended, so each item causes one child-added callback and no
            // property callbacks.
            juce::ValueTree child (playlistItemType);
            child.setProperty (propFileId, item.id, nullptr);
            child.setProperty (propFilePath, item.filePath, nullptr);
            child.setProperty (propFileName, item.fileName, nullptr);
            node.appendChild (child, nullptr);
        }
    });
}
} // namespace Quillotron
