#pragma once

// The two dialogs of a cloud request: the queue dialog shown while the task
// waits in the service's queue, and the access dialog for an expired
// subscription or an exhausted quota.

#include <QString>

class QDialog;
class QWidget;

namespace nuv {

class PostprocessingScreenState;

// Modal; follows the state's queue position; its button stops the request.
QDialog *createQueueDialog(QWidget *parent, PostprocessingScreenState &state);
// A dialog (LightDismissDialog) that keeps the window's input while shown,
// closed by its close button, Escape or a click outside it; accepted when
// the operator chose the personal account.
QDialog *createKvorAccessDialog(QWidget *parent, const QString &message);

inline constexpr char kQueueDialogObjectName[] = "kvorQueueDialog";
inline constexpr char kAccessDialogObjectName[] = "kvorAccessDialog";

} // namespace nuv
