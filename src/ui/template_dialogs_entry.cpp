// Entry points of the template actions (placeholders until the dialogs
// exist; the selection already works).

#include "ui/dialog_entry_points.h"

#include "workspace/postprocessing_screen_state.h"

#include <QPointer>

namespace nuv {

QCoro::Task<> showTemplateHelpDialog(QWidget *, PostprocessingScreenState &)
{
    co_return;
}

QCoro::Task<> addDocxTemplate(QWidget *, PostprocessingScreenState &)
{
    co_return;
}

QCoro::Task<> editSelectedDocxTemplate(QWidget *, PostprocessingScreenState &)
{
    co_return;
}

QCoro::Task<> deleteSelectedDocxTemplate(QWidget *, PostprocessingScreenState &)
{
    co_return;
}

QCoro::Task<> selectDocxTemplate(QWidget *, PostprocessingScreenState &state, QString path)
{
    std::optional<DocxTemplateInfo> chosen;
    for (const DocxTemplateInfo &info : state.templates()) {
        if (info.path == path) {
            chosen = info;
            break;
        }
    }
    if (!chosen)
        co_return;
    QPointer<PostprocessingScreenState> self(&state);
    state.setSelectedTemplate(chosen);
    AppConfig::Changes changes;
    changes.docxTemplateFilePath = chosen->path;
    try {
        co_await state.saveConfig(state.appConfig().copyWith(changes));
    } catch (...) {
    }
    if (self)
        co_await self->updateTemplateStyleSample();
}

} // namespace nuv
