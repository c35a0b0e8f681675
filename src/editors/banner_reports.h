#pragma once

// The report of an outcome that comes after a wait (a save followed up by a
// reload, a deletion): it replaces older messages, but not one that came
// while the operation waited, which is newer.

#include <QString>
#include <QtGlobal>

#include <optional>

namespace nuv {

class PostprocessingScreenState;

// Shows text as the info banner (the error banner goes, the warning stays)
// while the banners are still at the revision the guard holds; without a
// guard (nullptr), always. The guard then holds the revision after the
// report, or none when the banners had moved on or it held none already.
void reportUnlessNewer(PostprocessingScreenState &state, std::optional<quint64> *guard, QString text);

} // namespace nuv
