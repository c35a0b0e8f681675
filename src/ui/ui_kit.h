#pragma once

// Small views shared by the workspace and the dialogs: the rounded panel, the
// compact icon button, the filled action button, the status banner, the
// dashed outline, the dialog header, the centred placeholder, a small
// spinner, and modal dialogs awaited from coroutines (with the confirmation
// asked before destructive actions).
//
// Every control carries an accessible name: its label, or for an icon-only
// button its tooltip.

#include "ui/icons.h"

#include <QAbstractButton>
#include <QComboBox>
#include <QDialog>
#include <QFrame>
#include <QPixmap>
#include <QPointer>
#include <QPushButton>
#include <QToolButton>
#include <QWidget>

#include <QCoro/QCoroTask>

#include <functional>
#include <optional>

class QAbstractScrollArea;
class QAction;
class QLabel;
class QScrollArea;
class QTextEdit;
class QVBoxLayout;

namespace nuv {

class IconView;

// The action of one of the kit's buttons (their setOnPressed): the button
// is enabled exactly while it has an action, and a click runs a copy of it,
// since the action may replace itself while it runs.
class ButtonAction {
public:
    explicit ButtonAction(QAbstractButton *button);
    ButtonAction(const ButtonAction &) = delete;
    ButtonAction &operator=(const ButtonAction &) = delete;

    void set(std::function<void()> action);

private:
    QAbstractButton *button_;
    std::function<void()> action_;
};

// Makes Return and Enter (plain, or Enter on the keypad) press the button
// as Space does: down while held, pressed when let go, a held key's repeats
// used up. Qt leaves them to a dialog's default button, and a tool button
// passes them on to its parent: on a button over a view the view would act
// on them instead. The kit's buttons have it from the start.
void pressOnEnter(QAbstractButton *button);

// Brings the keyboard back to a control that lost it by being switched off
// for a while (disabled while its action runs, or as it changes its action):
// Qt sends the focus of a control it disables on to the next one, or to
// none, also the focus its window keeps while a dialog over it is active.
// When the control is on again and the keyboard is still where Qt sent it,
// the keyboard comes back; where the operator moved it meanwhile, it stays.
void keepKeyboardWhileOff(QWidget *widget);

// A light panel with large rounded corners (20), a thin outline, a soft
// drop shadow and an inner margin of 14 around its child.
class PanelShell : public QWidget {
    Q_OBJECT

public:
    static constexpr int kRadius = 20;
    static constexpr int kPadding = 14;
    static constexpr int kShadow = 4; // room for the shadow outside the outline

    explicit PanelShell(QWidget *child = nullptr, QWidget *parent = nullptr);
    // Puts the child inside (the shell takes it over; a previous child is deleted).
    void setChild(QWidget *child);
    QWidget *child() const { return child_; }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QVBoxLayout *layout_;
    QPointer<QWidget> child_;
    // The shadow and the panel drawn once per size: every repaint of a part
    // of a child (a scrolled list, a blinking cursor) paints the shell below
    // that part again.
    QPixmap ground_;
};

// A ground for other widgets: a rounded rectangle filled in a colour, with
// an optional outline 1 wide drawn inside its edge; it paints nothing else.
class RoundedBox : public QWidget {
    Q_OBJECT

public:
    RoundedBox(const QColor &fill, qreal radius, QWidget *parent = nullptr);
    // An invalid colour (the default) leaves the outline off.
    void setOutline(const QColor &color);

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QColor fill_;
    qreal radius_;
    QColor outline_;
};

// A compact icon button in a 25 x 30 box with an icon of 17, no inner margin,
// its tooltip as hint and accessible name; disabled without an action.
class TinyIconButton : public QToolButton {
    Q_OBJECT

public:
    TinyIconButton(Icon icon, const QString &tooltip, QWidget *parent = nullptr);

    // The action of a click; an empty action disables the button.
    void setOnPressed(std::function<void()> action);
    void setIconGlyph(Icon icon);
    void setIconColor(const QColor &color);
    // The focus ring's colour (the primary colour unless set), for a button
    // on a ground of that colour.
    void setFocusRingColor(const QColor &color);
    // Changes the hint and the accessible name together.
    void setTooltipText(const QString &tooltip);

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    Icon icon_;
    QColor color_;
    QColor ringColor_;
    ButtonAction action_{this};
};

// A filled button with rounded corners, 44 high, showing the icon and the
// bold label centred in white; red when destructive, brown otherwise, grey
// without an action (content at 85 % white).
class ActionButton : public QPushButton {
    Q_OBJECT

public:
    // width 0: as wide as the layout makes it.
    ActionButton(const QString &label, Icon icon, bool destructive = false, int width = 0,
                 QWidget *parent = nullptr);

    void setOnPressed(std::function<void()> action);
    // A click triggers the action, and the button is enabled exactly while
    // the action is (in place of setOnPressed); none: no action.
    void setAction(QAction *action);
    QAction *action() const { return boundAction_; }
    void setLabel(const QString &label);
    void setIconGlyph(Icon icon);
    void setDestructive(bool destructive);
    bool destructive() const { return destructive_; }
    // Height other than 44 (the panel's main button is 48).
    void setButtonHeight(int height);

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    Icon icon_;
    bool destructive_;
    int height_ = 44;
    ButtonAction action_{this};
    QPointer<QAction> boundAction_;
    QMetaObject::Connection actionChanged_;
};

// The kind of one status message; the error style wins over the warning one.
enum class StatusKind { error, warning, info };
StatusKind statusKindFor(bool isError, bool isWarning);

// One status message in a rounded box with an icon; the text wraps and can
// be selected. Error: red on light red; warning: dark amber on light amber;
// information: dark on light grey.
class InlineStatus : public QFrame {
    Q_OBJECT

public:
    // Where the text wraps: at word boundaries only, or also inside a word
    // longer than a line (a path, an address), which would otherwise run
    // out of the box.
    enum class Wrap { words, anywhere };

    explicit InlineStatus(QWidget *parent = nullptr, Wrap wrap = Wrap::words);
    InlineStatus(const QString &message, bool isError, bool isWarning, QWidget *parent = nullptr);

    void setStatus(const QString &message, StatusKind kind);
    // Shows the message in its kind; without one it hides and forgets the
    // last text, which a hidden view would still hand to a screen reader.
    void showMessage(const std::optional<QString> &message, StatusKind kind);
    QString message() const;
    StatusKind kind() const { return kind_; }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QLabel *icon_;
    QLabel *text_ = nullptr;        // Wrap::words
    QTextEdit *anywhere_ = nullptr; // Wrap::anywhere
    StatusKind kind_ = StatusKind::info;
};

// A dashed rounded outline (dashes 4, gaps 3, 1 wide) drawn over its child.
class DashedBorder : public QWidget {
    Q_OBJECT

public:
    explicit DashedBorder(QWidget *child = nullptr, const QColor &color = QColor(), qreal borderRadius = 12,
                          QWidget *parent = nullptr);

    void setChild(QWidget *child);
    QWidget *child() const { return child_; }
    void setColor(const QColor &color);
    QColor color() const { return color_; }
    void setBorderRadius(qreal radius);

    // The outline of a rounded rectangle as such dashes, for views that paint
    // themselves (the last dash of the contour is cut at its end).
    static void paintDashedOutline(QPainter &painter, const QRectF &rect, qreal radius, const QColor &color);

private:
    class Overlay;
    QVBoxLayout *layout_;
    Overlay *overlay_;
    QPointer<QWidget> child_;
    QColor color_;
    qreal radius_;
    void resizeEvent(QResizeEvent *event) override;
};

// The head of a dialog: the icon in a circular badge, the title in large
// bold type and, at the right, a close button with the tooltip "Закрыть".
class DialogHeader : public QWidget {
    Q_OBJECT

public:
    DialogHeader(Icon icon, const QString &title, QWidget *parent = nullptr);
    void setTitle(const QString &title);
    QString title() const;
    TinyIconButton *closeButton() const { return close_; }

signals:
    void closeRequested();

private:
    QLabel *title_;
    TinyIconButton *close_;
};

// A centred placeholder: a muted icon of 46, a gap of 12 and the message
// (centred, semi-bold, grey).
class EmptyState : public QWidget {
    Q_OBJECT

public:
    EmptyState(Icon icon, const QString &message, QWidget *parent = nullptr);
    void setMessage(const QString &message);
    QString message() const;
    void setIconGlyph(Icon icon);

private:
    IconView *icon_;
    QLabel *message_;
};

// One line of plain text cut with an ellipsis at the end when it does not
// fit; the accessible name is the whole text.
class ElidedLabel : public QWidget {
    Q_OBJECT

public:
    explicit ElidedLabel(const QString &text = QString(), QWidget *parent = nullptr);
    void setText(const QString &text);
    QString text() const { return text_; }
    void setColor(const QColor &color);
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QString text_;
    QColor color_;
};

// A drop-down with the theme's arrow drawn over its right end. A current
// entry (or hint) too long for the room before the arrow is cut with an
// ellipsis, and then the box's tooltip holds it whole.
//
// The wheel steps through the entries only while the box has the focus
// (Tab or a click gives it): a box that merely passes under the pointer
// while the panel or page around it scrolls leaves the wheel to that
// scrolling, and its choice stays as it was.
class ChoiceBox : public QComboBox {
    Q_OBJECT

public:
    explicit ChoiceBox(QWidget *parent = nullptr);
    // The text as drawn: the current entry, or the hint while none is
    // chosen, cut to the room before the arrow.
    QString shownText() const;

protected:
    bool event(QEvent *event) override;
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void changeEvent(QEvent *event) override;
    void wheelEvent(QWheelEvent *event) override;

private:
    QString fullText() const;
    int textRoom() const;
    // The tooltip: the whole text when `shown` (the text as drawn) is cut,
    // none otherwise. It does not repaint the box.
    void syncHint(const QString &shown);
};

// A small indeterminate circular spinner; it turns only while shown.
class Spinner : public QWidget {
    Q_OBJECT

public:
    explicit Spinner(int diameter = 14, const QColor &color = QColor(), QWidget *parent = nullptr);
    void setColor(const QColor &color);
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;
    void showEvent(QShowEvent *event) override;
    void hideEvent(QHideEvent *event) override;
    void timerEvent(QTimerEvent *event) override;

private:
    int diameter_;
    QColor color_;
    int angle_ = 0;
    int timer_ = 0;
};

// Whether a widget that paints itself shows its focus ring: it has the
// focus and the keyboard brought it there (a click focuses without a ring,
// as Qt's own controls do).
bool showsFocusRing(const QWidget *widget);
// The focus ring: a rounded outline 2 wide along the inside of the
// rectangle.
void paintFocusRing(QPainter &painter, const QRectF &rect, qreal radius, const QColor &color);

// A label for plain text in a font and colour (also when its text can be
// selected), with its text as accessible name, on one line.
QLabel *plainLabel(const QString &text, const QFont &font, const QColor &color, QWidget *parent = nullptr);
// The same label with its text wrapped at word boundaries.
QLabel *wrappedLabel(const QString &text, const QFont &font, const QColor &color, QWidget *parent = nullptr);
// Changes a label's text and its accessible name together.
void setLabelText(QLabel *label, const QString &text);
// Redoes a shown widget's layout now, and each layout above that this
// concerns (a redone layout tells its widget's holder that its size hint may
// have changed), after a change of text or arrangement in it. The event loop
// would redo them one level per turn, and a paint between two turns shows
// the new text in its old room, cut short: for one paint under Qt's own
// order, and on Windows for as long as window messages (a start-up resize
// and its paints) come before the next turn.
void layOutNow(QWidget *widget);

// A push button that takes its look from a style sheet (which draws no
// focus ring) with the kit's ring drawn over it while the keyboard is on
// it: along its edge in the primary colour, or when it is checked (filled
// in that colour) a light one inside the fill. It presses on Return and
// Enter and is never a dialog's default button.
class RingedButton : public QPushButton {
    Q_OBJECT

public:
    // radius: that of the button's rounded corners.
    explicit RingedButton(const QString &label, QWidget *parent = nullptr, qreal radius = 10);

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    qreal radius_;
};

// A flat button of semi-bold text in the primary colour with a light ground
// under the pointer and grey text while disabled; padding: the room at its
// sides.
QPushButton *flatButton(const QString &label, QWidget *parent, int minimumHeight = 40, int padding = 16);

// A horizontal rule, 1 high, in the faint outline colour.
QFrame *divider(QWidget *parent = nullptr);

// A scroll area for content that may be taller than the room it gets: no
// frame, no sideways scrolling, the content as wide as the view and at least
// its least height, laid on the ground under the area. It takes no focus
// itself: Tab goes to the controls inside, which it scrolls into view.
QScrollArea *plainScrollArea(QWidget *content, QWidget *parent = nullptr);

// Lays the scroll area, its viewport and its widget on one ground colour.
void setScrollGround(QScrollArea *scroll, const QColor &ground);

// For a scroll area of text alone, which the keyboard scrolls (Tab brings
// it there, the arrows and Page Up/Down scroll it): the kit's ring around
// it while the keyboard is on it, 4 outside its edge, where its holder
// leaves room. The view covers the area, so a sibling over it draws the
// ring.
void ringWhileKeyboardOn(QAbstractScrollArea *area);

// A decorative icon: the glyph in a colour, painted in a square of its size.
// It is not a label: the text beside it says what it means, and assistive
// technology passes over it as over any unnamed ground (a label without a
// text would be read out as an empty picture).
class IconView : public QWidget {
    Q_OBJECT

public:
    IconView(Icon icon, int size, const QColor &color, QWidget *parent = nullptr);
    void setIcon(Icon icon, const QColor &color);
    Icon icon() const { return icon_; }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    Icon icon_;
    QColor color_;
};

// A decorative icon of size x size in a colour (an IconView).
IconView *iconLabel(Icon icon, int size, const QColor &color, QWidget *parent = nullptr);

// A dialog that a click outside it closes (as rejected). A Qt::Popup would
// close so too, but neither the window system nor assistive technology
// takes a pop-up for a dialog: a screen reader does not see it at all. This
// one is an ordinary dialog window, frameless; while it is shown it keeps
// the input of the application's other windows from them, as a modal
// dialog does, and a mouse press in one of them closes it and reaches
// nothing there.
class LightDismissDialog : public QDialog {
    Q_OBJECT

public:
    explicit LightDismissDialog(QWidget *parent = nullptr);
    // Shows the dialog, raised and active, without Qt's modality, which
    // would swallow the outside click before the dialog could see it.
    void open() override;

protected:
    void showEvent(QShowEvent *event) override;
    void hideEvent(QHideEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    // Whether the object is a widget of another window than this dialog
    // and the windows it owns.
    bool outside(QObject *watched) const;
    bool filtering_ = false;
};

// Shows the dialog with its open() (window-modal, unless the dialog shows
// itself otherwise) and completes with its result code once it has
// finished; a dialog destroyed before that gives
// QDialog::Rejected. The dialog stays alive until the caller drops it.
// Where its keyboard starts on a button, the button shows its focus ring.
QCoro::Task<int> runDialog(QDialog *dialog);

// Grows the window to the height its layout needs at the window's width (a
// window's layout does not grow it for wrapped lines by itself); with
// keepAsMinimum that height becomes its minimum height too.
void fitHeightToWidth(QWidget *window, bool keepAsMinimum = false);

// The confirmation asked before a destructive action: a small modal dialog
// with the title, the short text and two buttons, "Отмена" and the action's
// word ("Удалить", "Заменить", "Сбросить"). True only when the action's
// button was pressed; closing the dialog any other way counts as "Отмена".
QCoro::Task<bool> confirmAction(QWidget *parent, QString title, QString text, QString actionWord);

// The object name of the confirmation dialog, for tests that answer it.
inline constexpr char kConfirmDialogObjectName[] = "confirmActionDialog";

} // namespace nuv
