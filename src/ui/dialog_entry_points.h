#pragma once

// The dialogs of the settings and editors that the workspace frame opens.
// Each completes once its dialog has closed and its follow-up (a reload, a
// save of the configuration, a reconnect) has ended; none fails (failures are
// shown in the dialog or in the workspace's banner). parent is the window the
// dialog belongs to; it may be gone by the time a step resumes, and the
// implementations check it, and the state's disposal, after every wait.
//
// Defined in settings_dialog_entry.cpp (openSettingsDialog),
// profile_dialogs_entry.cpp (help, request-size help and the profile actions)
// and template_dialogs_entry.cpp (the template actions).

#include "model/models.h"

#include <QString>

#include <QCoro/QCoroTask>

#include <optional>

class QWidget;

namespace nuv {

class PostprocessingScreenState;

// Top bar "Настройки".
QCoro::Task<> openSettingsDialog(QWidget *parent, PostprocessingScreenState &state);

// Top bar "Справка".
QCoro::Task<> openHelpDialog(QWidget *parent, PostprocessingScreenState &state);
// The info button of "ОБЪЁМ ЗАПРОСА".
QCoro::Task<> showTokenEstimateHelpDialog(QWidget *parent, PostprocessingScreenState &state);
// The info button of "ПРОФИЛЬ ОБРАБОТКИ".
QCoro::Task<> showProfileHelpDialog(QWidget *parent, PostprocessingScreenState &state);
// "Новый" (no profile) and "Изменить" (the selected profile).
QCoro::Task<> openProfileEditor(QWidget *parent, PostprocessingScreenState &state,
                                std::optional<ProcessingProfile> profile);
// "Удалить" of the profile row: asks, deletes the selected profile, reloads.
QCoro::Task<> deleteProfile(QWidget *parent, PostprocessingScreenState &state);
// The profile drop-down: selects the loaded profile with that path and saves
// the selection in the configuration.
QCoro::Task<> selectProfile(QWidget *parent, PostprocessingScreenState &state, QString path);

// The info button of "ШАБЛОН ОТЧЕТА".
QCoro::Task<> showTemplateHelpDialog(QWidget *parent, PostprocessingScreenState &state);
// Template "Новый".
QCoro::Task<> addDocxTemplate(QWidget *parent, PostprocessingScreenState &state);
// Template "Изменить" (a selected template that is not the base one).
QCoro::Task<> editSelectedDocxTemplate(QWidget *parent, PostprocessingScreenState &state);
// Template "Удалить".
QCoro::Task<> deleteSelectedDocxTemplate(QWidget *parent, PostprocessingScreenState &state);
// The template drop-down: selects the listed template with that path, saves
// the selection and measures its style sample again.
QCoro::Task<> selectDocxTemplate(QWidget *parent, PostprocessingScreenState &state, QString path);

} // namespace nuv
