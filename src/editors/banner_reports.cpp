#include "editors/banner_reports.h"

#include "workspace/postprocessing_screen_state.h"

namespace nuv {

void reportUnlessNewer(PostprocessingScreenState &state, std::optional<quint64> *guard, QString text)
{
    if (guard && (!*guard || state.bannerRevision() != **guard)) {
        *guard = std::nullopt;
        return;
    }
    state.setBanners(std::nullopt, state.warningBanner(), std::move(text));
    if (guard)
        *guard = state.bannerRevision();
}

} // namespace nuv
