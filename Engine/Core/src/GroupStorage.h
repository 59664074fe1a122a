// Taking an instrument's groups apart through the group store.
#pragma once

namespace zorvik {

class Group;

/// While a Group::StorageHold lives, the store keeps the group whole for the
/// next group it builds and answers true: that one is built in its block
/// right after its destructor has run there, so a load that replaces an
/// instrument reads each old group once, hot, instead of walking all of them
/// cold first. The groups no new one took are deleted when the last hold
/// ends. False without a hold: the caller deletes the group. The group must
/// be out of every table the audio thread reads.
bool keepGroupForReuse(Group* group) noexcept;

/// A new group holding what a default group given copyFrom(from) holds,
/// at the rate and tempo given, its effect prototypes and playback engine
/// built; null without memory. Built in one pass over the records instead of
/// a default group written and then copied over. With builtLike, a group
/// holding from's records at the same rate, the effect prototypes are copies
/// of builtLike's.
Group* newGroupCopy(const Group& from, float sampleRate, float tempo, const Group* builtLike = nullptr);

/// Asks for the cache lines a group's destructor reads first (the pointers
/// to its owned objects, its name); only a hint, the group may be null.
void prefetchForTeardown(const Group* group) noexcept;

} // namespace zorvik
