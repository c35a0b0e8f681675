#pragma once

// The read-only help dialogs: the general help ("Справка"), the
// request-size help ("Объём запроса") and the help on filling in a
// processing profile. Each is a dialog over the window it belongs to that
// closes by its close button, by Escape or by a click outside it (the click
// only closes it and reaches nothing underneath; see LightDismissDialog).

#include "ui/ui_kit.h"

#include <QCoro/QCoroTask>

class QScrollArea;
class QToolButton;

namespace nuv {

class HelpDialog : public LightDismissDialog {
    Q_OBJECT

public:
    static constexpr int kMaxWidth = 560;
    static constexpr int kMaxHeight = 700;
    static constexpr int kInset = 28;

    // body: the scrolling content (taken over). header: the row above it.
    HelpDialog(QWidget *header, QWidget *body, QWidget *parent = nullptr);

    TinyIconButton *closeButton() const { return close_; }
    QScrollArea *body() const { return scroll_; }
    void setCloseButton(TinyIconButton *button);

    // At most 560 by 700 and 28 from the window's edges, as tall as the
    // content needs, centred over the window.
    void placeOver(QWidget *window);

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QWidget *anchor_ = nullptr;
    QScrollArea *scroll_;
    TinyIconButton *close_ = nullptr;
    QWidget *header_;
};

// The dialogs, not yet shown. The request-size help states the given
// context size.
HelpDialog *createGeneralHelpDialog(QWidget *parent);
HelpDialog *createTokenEstimateHelpDialog(QWidget *parent, qint64 contextSize);
HelpDialog *createProfileHelpDialog(QWidget *parent);

// Shows the dialog over its parent's window and completes when it has
// closed; the dialog is deleted then.
QCoro::Task<> runHelpDialog(HelpDialog *dialog);

// Object names, for tests that look for the open dialog.
inline constexpr char kGeneralHelpObjectName[] = "generalHelpDialog";
inline constexpr char kTokenHelpObjectName[] = "tokenEstimateHelpDialog";
inline constexpr char kProfileHelpObjectName[] = "profileHelpDialog";

} // namespace nuv
