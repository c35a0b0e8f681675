/*
 * Builds and paints the shared widgets of the user interface, taking colours and fonts from theme.
 * Setters store a value and ask for a repaint or a new layout, and the paint events draw from the
 * stored values. ButtonAction keeps a button enabled only while it has something to run. Small
 * event filters, owned by the widgets they watch, add keyboard behaviour, and showsFocusRing()
 * decides in one place when a ring is drawn. At the end, runDialog() turns a dialog's closing into
 * a value that a coroutine awaits, and confirmAction() builds its question on top of it.
 */
#include "ui/ui_kit.h"

#include "ui/app_theme.h"

#include <QAction>
#include <QApplication>
#include <QFocusEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLayout>
#include <QPainter>
#include <QPainterPath>
#include <QResizeEvent>
#include <QScrollArea>
#include <QStyleOptionButton>
#include <QStyleOptionComboBox>
#include <QStylePainter>
#include <QTextDocument>
#include <QTextEdit>
#include <QVBoxLayout>
#include <QWheelEvent>

#include <cmath>
#include <coroutine>
#include <memory>
#include <optional>
#include <utility>

namespace nuv {

// ---------------------------------------------------------------------------
// Factories

QLabel *plainLabel(const QString &text, const QFont &font, const QColor &color, QWidget *parent)
{
    auto *label = new QLabel(text, parent);
    // Shows characters such as < and & as they are; QLabel's automatic detection could take them
    // for markup.
    label->setTextFormat(Qt::PlainText);
    label->setFont(font);
    label->setAccessibleName(text);
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, color);
    palette.setColor(QPalette::Text, color);
    label->setPalette(palette);
    return label;
}

QLabel *wrappedLabel(const QString &text, const QFont &font, const QColor &color, QWidget *parent)
{
    QLabel *label = plainLabel(text, font, color, parent);
    label->setWordWrap(true);
    return label;
}

// Text and accessible name change together. A label made here has an explicit name, so calling
// setText() on it directly would leave assistive technology reading the old text. An equal text is
// skipped, which spares a new layout.
void setLabelText(QLabel *label, const QString &text)
{
    if (label->text() != text) {
        label->setText(text);
        label->setAccessibleName(text);
    }
}

// Applies pending layout changes at once instead of waiting for the event loop. It goes from the
// inside out, because the size a holder gives its parent depends on the layouts below it. A null
// or hidden widget is left alone.
void layOutNow(QWidget *widget)
{
    if (!widget || !widget->isVisible())
        return;
    // The climb ends at a widget without a layout of its own, one whose
    // layout had nothing to redo, or the window.
    for (QWidget *holder = widget; holder; holder = holder->isWindow() ? nullptr : holder->parentWidget()) {
        QLayout *layout = holder->layout();
        if (!layout || !layout->activate())
            return;
    }
}

namespace {

// Hands Return and Enter to the button it watches as Space.
class EnterAsSpace : public QObject {
public:
    explicit EnterAsSpace(QAbstractButton *button)
        : QObject(button)
    {
        // The filter is a child of the button, so it needs no other owner and ends with it.
        button->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() != QEvent::KeyPress && event->type() != QEvent::KeyRelease)
            return false;
        auto *key = static_cast<QKeyEvent *>(event);
        // Enter on the number pad arrives with KeypadModifier, which is masked out so that it
        // counts as plain Enter. With Ctrl, Shift or Alt held the event passes on unchanged.
        if ((key->key() != Qt::Key_Return && key->key() != Qt::Key_Enter)
            || (key->modifiers() & ~Qt::KeypadModifier) != Qt::NoModifier)
            return false;
        // Press and release are each translated, so the button goes down on the press and clicks
        // on the release, as with Space. Repeats of a held key are swallowed without being sent.
        if (!key->isAutoRepeat()) {
            QKeyEvent space(key->type(), Qt::Key_Space, Qt::NoModifier, QStringLiteral(" "));
            // The new event comes through this same filter, but its key is Space, so the test
            // above lets it pass and there is no loop.
            QCoreApplication::sendEvent(watched, &space);
        }
        // The original Enter stops here, repeats included; otherwise it could go on to the parent
        // and set off a dialog's default button.
        return true;
    }
};

// Gives the keyboard back to the widget it watches (see keepKeyboardWhileOff).
class KeyboardReturn : public QObject {
public:
    explicit KeyboardReturn(QWidget *widget)
        : QObject(widget)
        , widget_(widget)
    {
        widget->installEventFilter(this);
        // Follows the focus along a chain of widgets switched off in turn. Say A is watched and A,
        // then B, go off: first the focus moves from A to B and cameTo_ is B, then from B to C and
        // cameTo_ becomes C. When A is enabled again it compares the window's focus with C.
        connect(qApp, &QApplication::focusChanged, this, [this](QWidget *old, QWidget *now) {
            // The widget switched off with the keyboard on it, or the one
            // that took it over switched off in turn (the widget's
            // neighbours are often off together with it).
            if (old && !old->isEnabled() && (old == widget_ || (away_ && old == cameTo_))) {
                away_ = true;
                cameTo_ = now;
            }
        });
    }

protected:
    bool eventFilter(QObject *, QEvent *event) override
    {
        switch (event->type()) {
        case QEvent::FocusOut:
            // Another window became active (a dialog over this one): the
            // widget keeps its window's keyboard for when it is back.
            keptInactive_ = static_cast<QFocusEvent *>(event)->reason() == Qt::ActiveWindowFocusReason;
            break;
        // The widget has the keyboard again, so an earlier loss to another window no longer
        // counts.
        case QEvent::FocusIn:
            keptInactive_ = false;
            break;
        case QEvent::EnabledChange:
            if (!widget_->isEnabled()) {
                // Switched off while its window is not the active one: Qt
                // moved the window's keyboard on without a word.
                QWidget *now = widget_->window()->focusWidget();
                // The flag is used up here, so one loss of the active window explains at most one
                // move. If the window's focus is still on the widget, nothing has to be given
                // back.
                if (std::exchange(keptInactive_, false) && now != widget_) {
                    away_ = true;
                    cameTo_ = now;
                }
            } else if (away_) {
                // Cleared whether or not the focus goes back, so there is one attempt for each
                // time off. If the operator has moved to another control meanwhile, the window's
                // focus differs from cameTo_ and is left where it is.
                away_ = false;
                // The window's own focus, which stays while another window
                // is active (a browser, a dialog).
                if (widget_->isVisible() && widget_->window()->focusWidget() == cameTo_)
                    widget_->setFocus(Qt::OtherFocusReason);
            }
            break;
        default:
            break;
        }
        // Only watches: the widget still receives all of these events.
        return false;
    }

private:
    // A plain pointer is enough because this object is the widget's child. cameTo_ belongs to
    // others and may be deleted in the meantime, hence its guarded pointer.
    QWidget *widget_;
    bool away_ = false;
    bool keptInactive_ = false;
    QPointer<QWidget> cameTo_;
};

} // namespace

void pressOnEnter(QAbstractButton *button)
{
    new EnterAsSpace(button);
}

void keepKeyboardWhileOff(QWidget *widget)
{
    new KeyboardReturn(widget);
}

RingedButton::RingedButton(const QString &label, QWidget *parent, qreal radius)
    : QPushButton(label, parent)
    , radius_(radius)
{
    setAccessibleName(label);
    // In a dialog an auto-default button would become the default one when focused and take Enter
    // that way. Enter is handled by pressOnEnter() instead, so the two don't mix.
    setAutoDefault(false);
    pressOnEnter(this);
}

void RingedButton::paintEvent(QPaintEvent *)
{
    // As QPushButton paints itself, without the style's own mark of the
    // focus (a box around the label), which the ring stands for.
    QStylePainter painter(this);
    QStyleOptionButton option;
    initStyleOption(&option);
    option.state &= ~QStyle::State_HasFocus;
    painter.drawControl(QStyle::CE_PushButton, option);
    if (!showsFocusRing(this))
        return;
    painter.setRenderHint(QPainter::Antialiasing);
    // On a checked button the ring lies 2.5 inside the edge in the onPrimary colour. The radius
    // shrinks by the same 2.5 to keep the corners parallel: a radius of 10 becomes 7.5.
    if (isChecked())
        paintFocusRing(painter, QRectF(rect()).adjusted(2.5, 2.5, -2.5, -2.5),
                       std::max<qreal>(0, radius_ - 2.5), theme::withAlpha(theme::onPrimary(), 0.85));
    else
        paintFocusRing(painter, QRectF(rect()), radius_, theme::primary());
}

QPushButton *flatButton(const QString &label, QWidget *parent, int minimumHeight, int padding)
{
    auto *button = new RingedButton(label, parent);
    button->setFlat(true);
    button->setMinimumHeight(minimumHeight);
    button->setFont(theme::font(14, QFont::DemiBold));
    button->setCursor(Qt::PointingHandCursor);
    // The colours are written into the sheet as text at this moment, so the button keeps them
    // until another sheet is set. The arguments are filled in a single pass, in the order %1 to
    // %4.
    button->setStyleSheet(QStringLiteral("QPushButton { color: %1; padding: 0 %2px; border: none; }"
                                         "QPushButton:hover { background: %3; border-radius: 10px; }"
                                         "QPushButton:disabled { color: %4; }")
                              .arg(theme::primary().name(), QString::number(padding),
                                   theme::surfaceHigh().name(), theme::disabled().name()));
    return button;
}

QFrame *divider(QWidget *parent)
{
    auto *line = new QFrame(parent);
    line->setFixedHeight(1);
    line->setStyleSheet(QStringLiteral("background: %1;").arg(theme::outlineFaint().name()));
    return line;
}

QScrollArea *plainScrollArea(QWidget *content, QWidget *parent)
{
    auto *scroll = new QScrollArea(parent);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // The content takes the width of the viewport, which makes wrapped labels inside it wrap to
    // the visible width. Below the content's minimum width it is cut, since there is no horizontal
    // scroll bar.
    scroll->setWidgetResizable(true);
    // The scroll area takes ownership of the content here.
    scroll->setWidget(content);
    // setWidget() made the content fill its ground.
    content->setAutoFillBackground(false);
    scroll->viewport()->setAutoFillBackground(false);
    // No stop of its own for Tab, where it would hold the focus unseen: the
    // controls inside take it, and the area scrolls them into view.
    scroll->setFocusPolicy(Qt::NoFocus);
    return scroll;
}

namespace {

// The ring of ringWhileKeyboardOn: a sibling over the area, as large as the
// area and the room around it, that lets the pointer through.
class AreaRing : public QWidget {
public:
    static constexpr int kRoom = 4;

    // The ring is placed in the coordinates of the area's parent, so the area must already stand
    // in its final parent when the ring is made. A later change of parent would leave the ring
    // behind.
    explicit AreaRing(QAbstractScrollArea *area)
        : QWidget(area->parentWidget())
        , area_(area)
    {
        setAttribute(Qt::WA_TransparentForMouseEvents);
        setAttribute(Qt::WA_NoSystemBackground);
        setFocusPolicy(Qt::NoFocus);
        // The ring is in no layout. The area's own events are what tell it to move, show, hide or
        // repaint.
        area->installEventFilter(this);
        follow();
    }

protected:
    bool eventFilter(QObject *, QEvent *event) override
    {
        switch (event->type()) {
        case QEvent::Move:
        case QEvent::Resize:
        case QEvent::Show:
        case QEvent::Hide:
        case QEvent::FocusIn:
        case QEvent::FocusOut:
            follow();
            break;
        default:
            break;
        }
        return false;
    }

    void paintEvent(QPaintEvent *) override
    {
        // The ring belongs to the parent and can outlive the area; the guarded pointer is null
        // then and nothing is drawn.
        if (!area_ || !showsFocusRing(area_))
            return;
        QPainter painter(this);
        paintFocusRing(painter, QRectF(rect()), 12, theme::primary());
    }

private:
    void follow()
    {
        // An area of 200 by 100 at (10, 20) gives a ring widget of 208 by 108 at (6, 16). The
        // ring's line takes the outer 2 of the 4 pixels of room, which leaves a gap of 2 to the
        // area.
        setGeometry(area_->geometry().adjusted(-kRoom, -kRoom, kRoom, kRoom));
        // Asks whether the area would be visible once the parent is. A plain isVisible() would be
        // false before the window is shown and hide the ring for no reason.
        setVisible(area_->isVisibleTo(parentWidget()));
        // Siblings added after the ring would otherwise lie over it.
        raise();
        update();
    }

    QPointer<QAbstractScrollArea> area_;
};

} // namespace

void ringWhileKeyboardOn(QAbstractScrollArea *area)
{
    // plainScrollArea() gives its areas no focus at all. An area without controls inside needs it,
    // so that Tab can reach it and the keys can scroll it.
    area->setFocusPolicy(Qt::StrongFocus);
    new AreaRing(area);
}

void setScrollGround(QScrollArea *scroll, const QColor &ground)
{
    QPalette palette = scroll->palette();
    palette.setColor(QPalette::Window, ground);
    scroll->setPalette(palette);
    scroll->viewport()->setPalette(palette);
    if (scroll->widget())
        scroll->widget()->setPalette(palette);
}

IconView::IconView(Icon icon, int size, const QColor &color, QWidget *parent)
    : QWidget(parent)
    , icon_(icon)
    , color_(color)
{
    setFixedSize(size, size);
    setFocusPolicy(Qt::NoFocus);
}

void IconView::setIcon(Icon icon, const QColor &color)
{
    // Callers may set the same icon on every state update without causing a repaint.
    if (icon == icon_ && color == color_)
        return;
    icon_ = icon;
    color_ = color;
    update();
}

void IconView::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    paintIcon(painter, icon_, QRectF(rect()), color_);
}

IconView *iconLabel(Icon icon, int size, const QColor &color, QWidget *parent)
{
    return new IconView(icon, size, color, parent);
}

bool showsFocusRing(const QWidget *widget)
{
    // Qt sets this attribute on a window when the focus is moved with the keyboard, so a click
    // alone brings no ring. The dialogs below set it themselves where the ring must show from the
    // start.
    return widget->hasFocus() && widget->window()->testAttribute(Qt::WA_KeyboardFocusChange);
}

void paintFocusRing(QPainter &painter, const QRectF &rect, qreal radius, const QColor &color)
{
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setBrush(Qt::NoBrush);
    painter.setPen(QPen(color, 2));
    painter.drawRoundedRect(rect.adjusted(1, 1, -1, -1), std::max<qreal>(0, radius - 1),
                            std::max<qreal>(0, radius - 1));
    painter.restore();
}

// ---------------------------------------------------------------------------
// ButtonAction

ButtonAction::ButtonAction(QAbstractButton *button)
    : button_(button)
{
    // A button has nothing to run until set() is called, and it looks that way.
    button_->setEnabled(false);
    // The slot reads this object at every click, so it has to live as long as the button does.
    // TinyIconButton and ActionButton hold it as a member.
    QObject::connect(button_, &QAbstractButton::clicked, button_, [this] {
        if (action_) {
            // The action may call set() on this same object, which would destroy the function
            // while it is running. The local copy keeps it alive until it returns.
            const std::function<void()> action = action_;
            action();
        }
    });
}

void ButtonAction::set(std::function<void()> action)
{
    action_ = std::move(action);
    // An empty function therefore switches the button off, and a callable one switches it on.
    // Enabling such a button from outside holds only until the next set().
    button_->setEnabled(bool(action_));
}

// ---------------------------------------------------------------------------
// PanelShell

PanelShell::PanelShell(QWidget *child, QWidget *parent)
    : QWidget(parent)
    , layout_(new QVBoxLayout(this))
{
    const int margin = kShadow + kPadding;
    // One less above and one more below matches the panel painted in paintEvent(), which sits 1
    // pixel higher to leave the shadow more room underneath. The space between panel and child
    // stays kPadding on all four sides.
    layout_->setContentsMargins(margin, margin - 1, margin, margin + 1);
    layout_->setSpacing(0);
    if (child)
        setChild(child);
}

void PanelShell::setChild(QWidget *child)
{
    if (child_ == child)
        return;
    // The shell owns its child and deletes the old one at once, which also takes it out of the
    // layout. Don't call this from a signal or event handler of the old child. A null child leaves
    // the shell empty.
    if (child_)
        delete child_.data();
    child_ = child;
    if (child)
        layout_->addWidget(child);
}

void PanelShell::paintEvent(QPaintEvent *)
{
    const qreal ratio = devicePixelRatioF();
    const QSize pixels = (QSizeF(size()) * ratio).toSize();
    // The shadow is costly to draw, so it is kept as a picture and drawn again only for a new size
    // or screen scale. At a scale of 1.5 a shell of 200 by 100 needs a picture of 300 by 150
    // pixels. A change of colour alone does not renew it.
    if (ground_.size() != pixels || ground_.devicePixelRatio() != ratio) {
        ground_ = QPixmap(pixels);
        ground_.setDevicePixelRatio(ratio);
        ground_.fill(Qt::transparent);
        QPainter painter(&ground_);
        painter.setRenderHint(QPainter::Antialiasing);
        const QRectF panel = QRectF(rect()).adjusted(kShadow, kShadow - 1, -kShadow, -kShadow - 1);
        // The soft shadow: a few widening translucent outlines below the panel.
        for (int i = kShadow; i >= 1; --i) {
            painter.setPen(Qt::NoPen);
            // Each layer is nearly transparent, 7 of 255. Just outside the panel almost all the
            // layers lie over each other, and at the outer rim there is only the widest one, so
            // the shadow fades outwards.
            painter.setBrush(QColor(60, 35, 15, 7));
            painter.drawRoundedRect(panel.translated(0, 1.5).adjusted(-i, -i, i, i), kRadius + i,
                                    kRadius + i);
        }
        painter.setBrush(theme::panelBackground());
        painter.setPen(QPen(theme::outlineFaint(), 1));
        // The inset of 0.5 puts the middle of the 1 pixel pen on pixel centres, which keeps the
        // line sharp and inside the panel. The other 1 pixel outlines below do the same.
        painter.drawRoundedRect(panel.adjusted(0.5, 0.5, -0.5, -0.5), kRadius, kRadius);
    }
    QPainter painter(this);
    painter.drawPixmap(0, 0, ground_);
}

// ---------------------------------------------------------------------------
// RoundedBox

RoundedBox::RoundedBox(const QColor &fill, qreal radius, QWidget *parent)
    : QWidget(parent)
    , fill_(fill)
    , radius_(radius)
{
}

void RoundedBox::setOutline(const QColor &color)
{
    outline_ = color;
    update();
}

void RoundedBox::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setBrush(fill_);
    // An invalid colour means no outline: the fill then reaches the very edge, with no half pixel
    // left free. Passing such a colour to setOutline() takes an outline away.
    if (outline_.isValid()) {
        painter.setPen(QPen(outline_, 1));
        painter.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), radius_, radius_);
    } else {
        painter.setPen(Qt::NoPen);
        painter.drawRoundedRect(QRectF(rect()), radius_, radius_);
    }
}

// ---------------------------------------------------------------------------
// TinyIconButton

TinyIconButton::TinyIconButton(Icon icon, const QString &tooltip, QWidget *parent)
    : QToolButton(parent)
    , icon_(icon)
    , color_(theme::textMuted())
{
    setFixedSize(25, 30);
    setIconSize(QSize(17, 17));
    setAutoRaise(true);
    setCursor(Qt::PointingHandCursor);
    // Tab reaches the button, but a click doesn't take the keyboard away from the control that has
    // it.
    setFocusPolicy(Qt::TabFocus);
    setTooltipText(tooltip);
    pressOnEnter(this);
}

void TinyIconButton::setOnPressed(std::function<void()> action)
{
    action_.set(std::move(action));
}

void TinyIconButton::setIconGlyph(Icon icon)
{
    icon_ = icon;
    update();
}

void TinyIconButton::setIconColor(const QColor &color)
{
    color_ = color;
    update();
}

void TinyIconButton::setFocusRingColor(const QColor &color)
{
    ringColor_ = color;
    update();
}

void TinyIconButton::setTooltipText(const QString &tooltip)
{
    // The button has no label, so its tooltip also serves as the name assistive technology reads.
    setToolTip(tooltip);
    setAccessibleName(tooltip);
}

void TinyIconButton::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // A disabled button gets no ground under the pointer. The pressed state is stronger than
    // hovering, 0.16 against 0.09.
    if (isEnabled() && (underMouse() || isDown())) {
        painter.setPen(Qt::NoPen);
        painter.setBrush(theme::withAlpha(theme::primary(), isDown() ? 0.16 : 0.09));
        painter.drawRoundedRect(QRectF(rect()).adjusted(1, 2, -1, -2), 7, 7);
    }
    const QSizeF size = iconSize();
    // Centres the icon in whatever size the button has. An icon of 17 in the default 25 by 30
    // starts at (4, 6.5).
    const QRectF box(QPointF((width() - size.width()) / 2.0, (height() - size.height()) / 2.0), size);
    paintIcon(painter, icon_, box, isEnabled() ? color_ : theme::disabled());
    // Has its own thinner ring, 1.5 wide, along the outline of the hover ground, in the colour
    // given by setFocusRingColor() or in the primary one.
    if (showsFocusRing(this)) {
        painter.setBrush(Qt::NoBrush);
        painter.setPen(QPen(ringColor_.isValid() ? ringColor_ : theme::primary(), 1.5));
        painter.drawRoundedRect(QRectF(rect()).adjusted(1, 2, -1, -2), 7, 7);
    }
}

// ---------------------------------------------------------------------------
// ActionButton

ActionButton::ActionButton(const QString &label, Icon icon, bool destructive, int width, QWidget *parent)
    : QPushButton(label, parent)
    , icon_(icon)
    , destructive_(destructive)
{
    setAccessibleName(label);
    setCursor(Qt::PointingHandCursor);
    setAutoDefault(false);
    pressOnEnter(this);
    setFixedHeight(height_);
    // A width of 0 leaves the button to its size hint and the layout.
    if (width > 0)
        setFixedWidth(width);
}

void ActionButton::setOnPressed(std::function<void()> action)
{
    // A directly set function replaces a bound QAction. Without the disconnect, the next change of
    // that QAction would overwrite the new function.
    if (boundAction_) {
        disconnect(actionChanged_);
        boundAction_ = nullptr;
    }
    action_.set(std::move(action));
}

void ActionButton::setAction(QAction *action)
{
    // Binding the same action again changes nothing. Null goes on to the next step, which drops
    // whatever was set and disables the button.
    if (action == boundAction_ && action)
        return;
    setOnPressed({});
    if (!action)
        return;
    // Must come after setOnPressed(), which clears boundAction_.
    boundAction_ = action;
    // Turns the state of the QAction into that of the button: enabled gives a function that
    // triggers it, disabled or deleted gives an empty one, and ButtonAction then disables the
    // button. The guarded pointer is checked again at the click, as the action may be gone by
    // then.
    const auto follow = [this, guarded = QPointer<QAction>(action)] {
        if (guarded && guarded->isEnabled())
            action_.set([guarded] {
                if (guarded)
                    guarded->trigger();
            });
        else
            action_.set({});
    };
    // QAction::changed reports only later changes, so the present state is taken over by hand.
    follow();
    actionChanged_ = connect(action, &QAction::changed, this, follow);
}

// The setters are called on every state update; the button is laid out
// and drawn again only when something changed.
void ActionButton::setLabel(const QString &label)
{
    if (label == text())
        return;
    setText(label);
    setAccessibleName(label);
    // The size hint follows the text, so the layout has to ask for it again.
    updateGeometry();
}

void ActionButton::setIconGlyph(Icon icon)
{
    if (icon == icon_)
        return;
    icon_ = icon;
    update();
}

void ActionButton::setDestructive(bool destructive)
{
    if (destructive == destructive_)
        return;
    destructive_ = destructive;
    update();
}

void ActionButton::setButtonHeight(int height)
{
    // Kept besides the fixed height because sizeHint() reports it.
    height_ = height;
    setFixedHeight(height);
}

QSize ActionButton::sizeHint() const
{
    const QFontMetrics metrics(theme::font(15, QFont::Bold));
    // Icon 20, gap 8 and 36 for both sides together. paintEvent() leaves the text everything but
    // 20 + 8 + 24, so at the hinted width there are 12 pixels to spare and the label isn't cut.
    // Both must use the same font, which is not the widget's own font().
    return QSize(metrics.horizontalAdvance(text()) + 20 + 8 + 36, height_);
}

void ActionButton::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QColor ground = destructive_ ? theme::destructive() : theme::primary();
    // The order sets the priority: a disabled button shows neither press nor hover, and a pressed
    // one does not show the hover under it.
    if (!isEnabled())
        ground = QColor(0x9E, 0x94, 0x8E);
    else if (isDown())
        ground = ground.darker(115);
    else if (underMouse())
        ground = ground.lighter(108);
    painter.setPen(Qt::NoPen);
    painter.setBrush(ground);
    painter.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 12, 12);
    if (showsFocusRing(this)) {
        painter.setBrush(Qt::NoBrush);
        painter.setPen(QPen(theme::withAlpha(Qt::white, 0.7), 1.5));
        painter.drawRoundedRect(QRectF(rect()).adjusted(2.5, 2.5, -2.5, -2.5), 10, 10);
    }

    const QColor content = isEnabled() ? QColor(Qt::white) : theme::withAlpha(Qt::white, 0.85);
    const QFont font = theme::font(15, QFont::Bold);
    const QFontMetrics metrics(font);
    const int iconSize = 20;
    const int gap = 8;
    const QString label = metrics.elidedText(text(), Qt::ElideRight, width() - iconSize - gap - 24);
    const int total = iconSize + gap + metrics.horizontalAdvance(label);
    // Icon and label are centred as one group. In a button 200 wide with a label of 100, the group
    // takes 128 and starts at 36.
    const qreal left = (width() - total) / 2.0;
    paintIcon(painter, icon_, QRectF(left, (height() - iconSize) / 2.0, iconSize, iconSize), content);
    painter.setFont(font);
    painter.setPen(content);
    painter.drawText(QRectF(left + iconSize + gap, 0, width(), height()), Qt::AlignVCenter | Qt::AlignLeft,
                     label);
}

// ---------------------------------------------------------------------------
// InlineStatus

StatusKind statusKindFor(bool isError, bool isWarning)
{
    // An error wins when both flags are set.
    if (isError)
        return StatusKind::error;
    return isWarning ? StatusKind::warning : StatusKind::info;
}

namespace {

// The text of an InlineStatus that also breaks inside a word longer than a
// line: read-only and selectable as a label is, as tall as its lines.
class BreakingText : public QTextEdit {
public:
    explicit BreakingText(QWidget *parent)
        : QTextEdit(parent)
    {
        setReadOnly(true);
        setAcceptRichText(false);
        setFrameShape(QFrame::NoFrame);
        setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
        setTextInteractionFlags(Qt::TextSelectableByMouse);
        setFocusPolicy(Qt::NoFocus);
        // No inner margin, so the text lines up with the icon beside it as a label's would.
        // heightForWidth() measures with the same margin.
        document()->setDocumentMargin(0);
        viewport()->setAutoFillBackground(false);
        QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
        policy.setHeightForWidth(true);
        setSizePolicy(policy);
    }

    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override
    {
        // Measures on a copy, because setting another text width on the shown document would lay
        // it out again under the view. Font, margin and wrap mode are set on the copy so that it
        // breaks its lines as the shown text does.
        const std::unique_ptr<QTextDocument> copy(document()->clone());
        copy->setDefaultFont(font());
        copy->setDocumentMargin(0);
        copy->setDefaultTextOption(document()->defaultTextOption());
        // A negative text width would mean no limit and hence no wrapping, so the width is kept at
        // 1 or more.
        copy->setTextWidth(std::max(width, 1));
        // Rounded up: a text 50.4 high gets 51 pixels, and its last line isn't clipped.
        return int(std::ceil(copy->size().height()));
    }
    QSize sizeHint() const override
    {
        // The hint is the height at the present width, so it goes stale when the width changes;
        // resizeEvent() announces that.
        const int width = std::max(this->width(), minimumSizeHint().width());
        return QSize(width, heightForWidth(width));
    }
    QSize minimumSizeHint() const override
    {
        return QSize(fontMetrics().averageCharWidth() * 8, fontMetrics().lineSpacing());
    }

protected:
    void resizeEvent(QResizeEvent *event) override
    {
        QTextEdit::resizeEvent(event);
        // Only a new width changes the line breaks. Height changes come from the layout answering
        // the hint, and announcing those too would set off needless further rounds.
        if (event->size().width() != event->oldSize().width())
            updateGeometry();
    }
    // The box never scrolls: the wheel goes to what holds it.
    void wheelEvent(QWheelEvent *event) override { event->ignore(); }
};

} // namespace

InlineStatus::InlineStatus(QWidget *parent, Wrap wrap)
    : QFrame(parent)
    , icon_(new QLabel(this))
{
    auto *layout = new QHBoxLayout(this);
    layout->setContentsMargins(12, 9, 12, 9);
    layout->setSpacing(10);
    icon_->setFixedSize(20, 20);
    icon_->setTextFormat(Qt::PlainText);
    layout->addWidget(icon_, 0, Qt::AlignTop);
    QWidget *text = nullptr;
    // Exactly one of anywhere_ and text_ is made, and the other stays null. setStatus() and
    // message() test text_ to tell which one is in use.
    if (wrap == Wrap::anywhere) {
        anywhere_ = new BreakingText(this);
        text = anywhere_;
    } else {
        text_ = new QLabel(this);
        text_->setTextFormat(Qt::PlainText);
        text_->setWordWrap(true);
        text_->setTextInteractionFlags(Qt::TextSelectableByMouse);
        text = text_;
    }
    text->setFont(theme::font(14, QFont::Medium));
    text->setAccessibleDescription(QStringLiteral("Сообщение"));
    layout->addWidget(text, 1);
    // Has to come last: it writes to the text and the icon, which must exist by then. It also
    // gives the empty box its colours.
    setStatus(QString(), StatusKind::info);
}

InlineStatus::InlineStatus(const QString &message, bool isError, bool isWarning, QWidget *parent)
    : InlineStatus(parent)
{
    setStatus(message, statusKindFor(isError, isWarning));
}

void InlineStatus::setStatus(const QString &message, StatusKind kind)
{
    kind_ = kind;
    QWidget *text = text_;
    if (text_) {
        text_->setText(message);
    } else {
        anywhere_->setPlainText(message);
        // The height needed depends on the text, and the editor, unlike QLabel, does not tell the
        // layout about it by itself.
        anywhere_->updateGeometry();
        text = anywhere_;
    }
    setAccessibleName(message);
    text->setAccessibleName(message);
    QColor foreground;
    Icon icon = Icon::info;
    switch (kind) {
    case StatusKind::error:
        foreground = theme::destructive();
        icon = Icon::error;
        break;
    case StatusKind::warning:
        foreground = theme::amberText();
        icon = Icon::warning;
        break;
    case StatusKind::info:
        foreground = theme::text();
        icon = Icon::info;
        break;
    }
    QPalette palette = text->palette();
    palette.setColor(QPalette::WindowText, foreground);
    palette.setColor(QPalette::Text, foreground);
    // A text editor fills its ground with Base. Transparent lets the rounded ground painted by the
    // box show through.
    palette.setColor(QPalette::Base, Qt::transparent);
    text->setPalette(palette);
    // The icon is drawn into a picture in the colour of this kind, at the scale of the screen at
    // this moment.
    icon_->setPixmap(iconPixmap(icon, 20, foreground, devicePixelRatioF()));
    // The icon tells the kind of the message; it is read out so.
    icon_->setAccessibleName(kind == StatusKind::error     ? QStringLiteral("Ошибка")
                             : kind == StatusKind::warning ? QStringLiteral("Предупреждение")
                                                           : QStringLiteral("Сведения"));
    update();
}

void InlineStatus::showMessage(const std::optional<QString> &message, StatusKind kind)
{
    // No message empties and hides the box. An empty string is still a message: the box stays
    // visible without text.
    setStatus(message.value_or(QString()), kind);
    setVisible(message.has_value());
}

QString InlineStatus::message() const
{
    return text_ ? text_->text() : anywhere_->toPlainText();
}

void InlineStatus::paintEvent(QPaintEvent *)
{
    QColor ground;
    QColor border;
    switch (kind_) {
    case StatusKind::error:
        ground = theme::errorContainer();
        border = theme::withAlpha(theme::destructive(), 0.35);
        break;
    case StatusKind::warning:
        ground = theme::amberContainer();
        border = theme::withAlpha(theme::amberText(), 0.35);
        break;
    case StatusKind::info:
        ground = theme::surfaceLow();
        border = theme::outlineFaint();
        break;
    }
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(border, 1));
    painter.setBrush(ground);
    painter.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 12, 12);
}

// ---------------------------------------------------------------------------
// DashedBorder

class DashedBorder::Overlay : public QWidget {
public:
    // A widget of its own, since children are painted over their parent: an outline drawn by
    // DashedBorder itself would disappear under a filled child. The pointer passes through to the
    // child.
    explicit Overlay(DashedBorder *owner)
        : QWidget(owner)
        , owner_(owner)
    {
        setAttribute(Qt::WA_TransparentForMouseEvents);
        setAttribute(Qt::WA_NoSystemBackground);
        setFocusPolicy(Qt::NoFocus);
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        DashedBorder::paintDashedOutline(painter, QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5),
                                         owner_->radius_, owner_->color_);
    }

private:
    DashedBorder *owner_;
};

DashedBorder::DashedBorder(QWidget *child, const QColor &color, qreal borderRadius, QWidget *parent)
    : QWidget(parent)
    , layout_(new QVBoxLayout(this))
    , overlay_(nullptr)
    , color_(color.isValid() ? color : theme::withAlpha(theme::speakerGrey(), 0.45))
    , radius_(borderRadius)
{
    layout_->setContentsMargins(0, 0, 0, 0);
    // Made before setChild(), which raises it.
    overlay_ = new Overlay(this);
    if (child)
        setChild(child);
}

void DashedBorder::setChild(QWidget *child)
{
    if (child_ == child)
        return;
    // As in PanelShell, the old child is deleted at once, and null leaves the border around
    // nothing.
    if (child_)
        delete child_.data();
    child_ = child;
    if (child)
        layout_->addWidget(child);
    // A newly added child goes on top of its siblings and would cover the dashes.
    overlay_->raise();
}

void DashedBorder::setColor(const QColor &color)
{
    if (color_ == color)
        return;
    color_ = color;
    overlay_->update();
}

void DashedBorder::setBorderRadius(qreal radius)
{
    radius_ = radius;
    overlay_->update();
}

void DashedBorder::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    // The overlay isn't in the layout, so its size is kept equal to the border's here.
    overlay_->setGeometry(rect());
    overlay_->raise();
}

void DashedBorder::paintDashedOutline(QPainter &painter, const QRectF &rect, qreal radius,
                                      const QColor &color)
{
    QPainterPath outline;
    // The path is measured along its whole length, corners included, so the dashes run round them
    // without a break.
    outline.addRoundedRect(rect, radius, radius);
    // Dashes of 4 and gaps of 3 along the contour from its start; the last
    // dash ends at the contour's end.
    const qreal length = outline.length();
    QPainterPath dashes;
    // With a length of 16 the dashes are 0 to 4, 7 to 11 and 14 to 16, the last one cut short by
    // the min(). With a length of 20 the last is 14 to 18.
    for (qreal d = 0; d < length; d += 7) {
        const qreal end = std::min(d + 4, length);
        const qreal step = 1.0;
        // Percent along a path with curves isn't proportional to length, so each length is
        // converted first. Without this the dashes would come out uneven in the corners.
        dashes.moveTo(outline.pointAtPercent(outline.percentAtLength(d)));
        // Steps of 1 pixel let a dash bend with a corner instead of crossing it in one straight
        // line.
        for (qreal at = d + step; at < end; at += step)
            dashes.lineTo(outline.pointAtPercent(outline.percentAtLength(at)));
        dashes.lineTo(outline.pointAtPercent(outline.percentAtLength(end)));
    }
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setBrush(Qt::NoBrush);
    // Flat caps keep the lengths true. QPen's default square cap would add half a pixel at both
    // ends, making dashes of 5 and gaps of 2.
    painter.setPen(QPen(color, 1, Qt::SolidLine, Qt::FlatCap));
    painter.drawPath(dashes);
    painter.restore();
}

// ---------------------------------------------------------------------------
// DialogHeader

namespace {

class IconBadge : public QWidget {
public:
    IconBadge(Icon icon, QWidget *parent)
        : QWidget(parent)
        , icon_(icon)
    {
        setFixedSize(40, 40);
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(theme::primaryContainer());
        painter.drawEllipse(QRectF(rect()));
        // An inset of 9 on each side of the 40 pixel disc leaves the icon 22.
        paintIcon(painter, icon_, QRectF(rect()).adjusted(9, 9, -9, -9), theme::onPrimaryContainer());
    }

private:
    Icon icon_;
};

} // namespace

DialogHeader::DialogHeader(Icon icon, const QString &title, QWidget *parent)
    : QWidget(parent)
    , title_(new QLabel(title, this))
    , close_(new TinyIconButton(Icon::close, QStringLiteral("Закрыть"), this))
{
    auto *layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(12);
    layout->addWidget(new IconBadge(icon, this));
    title_->setTextFormat(Qt::PlainText);
    title_->setFont(theme::font(20, QFont::Bold));
    title_->setAccessibleName(title);
    layout->addWidget(title_, 1);
    // Replaces the smaller fixed size and icon size that TinyIconButton sets in its own
    // constructor.
    close_->setFixedSize(32, 32);
    close_->setIconSize(QSize(20, 20));
    // The header only reports the press. Closing is up to the dialog that holds it, which has to
    // connect to closeRequested().
    close_->setOnPressed([this] { emit closeRequested(); });
    layout->addWidget(close_, 0, Qt::AlignTop);
}

void DialogHeader::setTitle(const QString &title)
{
    title_->setText(title);
    title_->setAccessibleName(title);
}

QString DialogHeader::title() const
{
    return title_->text();
}

// ---------------------------------------------------------------------------
// EmptyState

EmptyState::EmptyState(Icon icon, const QString &message, QWidget *parent)
    : QWidget(parent)
    , icon_(new IconView(icon, 46, theme::withAlpha(theme::textFaint(), 0.6), this))
    , message_(new QLabel(this))
{
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(24, 24, 24, 24);
    layout->setSpacing(12);
    // This stretch and the equal one after the message keep icon and text in the middle of
    // whatever height there is.
    layout->addStretch(1);
    layout->addWidget(icon_, 0, Qt::AlignHCenter);
    message_->setTextFormat(Qt::PlainText);
    message_->setAlignment(Qt::AlignCenter);
    message_->setWordWrap(true);
    message_->setFont(theme::font(15, QFont::DemiBold));
    QPalette palette = message_->palette();
    palette.setColor(QPalette::WindowText, theme::textFaint());
    message_->setPalette(palette);
    layout->addWidget(message_);
    layout->addStretch(1);
    setMessage(message);
}

void EmptyState::setMessage(const QString &message)
{
    message_->setText(message);
    message_->setAccessibleName(message);
}

QString EmptyState::message() const
{
    return message_->text();
}

void EmptyState::setIconGlyph(Icon icon)
{
    icon_->setIcon(icon, theme::withAlpha(theme::textFaint(), 0.6));
}

// ---------------------------------------------------------------------------
// ElidedLabel

ElidedLabel::ElidedLabel(const QString &text, QWidget *parent)
    : QWidget(parent)
{
    // The layout ignores the width of the text, so a long text neither widens its surroundings nor
    // keeps them from shrinking; it is cut when painted.
    setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
    setText(text);
}

void ElidedLabel::setText(const QString &text)
{
    // The name shows whether a text has been set before. An empty text has an empty name and so
    // goes through again each time, which does no harm.
    if (text == text_ && !accessibleName().isEmpty())
        return;
    text_ = text;
    setAccessibleName(text);
    // A tooltip set from outside belongs to the previous text, so it goes with it. Set a new one
    // after setText().
    setToolTip(QString());
    updateGeometry();
    update();
}

void ElidedLabel::setColor(const QColor &color)
{
    color_ = color;
    update();
}

QSize ElidedLabel::sizeHint() const
{
    const QFontMetrics metrics(font());
    return QSize(metrics.horizontalAdvance(text_) + 2, metrics.height() + 2);
}

QSize ElidedLabel::minimumSizeHint() const
{
    return QSize(20, QFontMetrics(font()).height() + 2);
}

void ElidedLabel::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    // An invalid colour falls back to the palette, so the label follows its parent until
    // setColor() gives it a colour.
    painter.setPen(color_.isValid() ? color_ : palette().color(QPalette::WindowText));
    const QFontMetrics metrics(font());
    painter.drawText(rect(), Qt::AlignVCenter | Qt::AlignLeft,
                     metrics.elidedText(text_, Qt::ElideRight, width()));
}

// ---------------------------------------------------------------------------
// ChoiceBox

namespace {

// The arrow: 22 square, its right edge 8 in from the box's; the text stops
// a little before it.
constexpr int kChoiceArrowSize = 22;
// Arrow, margin and gap together take 34 pixels from the right edge; textRoom() and paintEvent()
// must use the same constants, or the text would run into the arrow.
constexpr int kChoiceArrowRight = 8;
constexpr int kChoiceTextGap = 4;

} // namespace

ChoiceBox::ChoiceBox(QWidget *parent)
    : QComboBox(parent)
{
    // Entries are often chosen with the box's signals blocked: the hint
    // also follows every size change and repaint, and is checked before
    // it shows. Qt repaints the box itself on a new text, size, font or
    // style.
    connect(this, &QComboBox::currentTextChanged, this, [this] { syncHint(shownText()); });
    // Not Qt::WheelFocus (a combo box's own): the wheel would first give
    // the box the focus and then step its entries.
    setFocusPolicy(Qt::StrongFocus);
}

QString ChoiceBox::fullText() const
{
    // With nothing chosen the placeholder stands for the text, so it is cut and hinted in the same
    // way.
    return currentIndex() < 0 ? placeholderText() : currentText();
}

int ChoiceBox::textRoom() const
{
    QStyleOptionComboBox option;
    initStyleOption(&option);
    const QRect field =
        style()->subControlRect(QStyle::CC_ComboBox, &option, QStyle::SC_ComboBoxEditField, this);
    // The nearer of two limits: the end of the style's own text field and the start of the painted
    // arrow. In a box 200 wide the arrow's limit is 200 - 8 - 22 - 4 = 166. The + 1 is there
    // because QRect::right() is the last pixel inside.
    const int end =
        std::min(field.right() + 1, width() - kChoiceArrowRight - kChoiceArrowSize - kChoiceTextGap);
    // A box narrower than the arrow would give a negative room; it gets none instead.
    return std::max(0, end - field.left());
}

QString ChoiceBox::shownText() const
{
    return QFontMetrics(font()).elidedText(fullText(), Qt::ElideRight, textRoom());
}

void ChoiceBox::syncHint(const QString &shown)
{
    const QString whole = fullText();
    // The tooltip appears only when the text is cut. A text shown whole clears it, including one
    // set from outside.
    const QString hint = shown == whole ? QString() : whole;
    // This runs on every repaint, and setToolTip() sends an event each time, so an equal hint is
    // left alone.
    if (toolTip() != hint)
        setToolTip(hint);
}

bool ChoiceBox::event(QEvent *event)
{
    // Brought up to date just before the base class reads the tooltip to show it.
    if (event->type() == QEvent::ToolTip)
        syncHint(shownText());
    return QComboBox::event(event);
}

void ChoiceBox::resizeEvent(QResizeEvent *event)
{
    QComboBox::resizeEvent(event);
    syncHint(shownText());
}

void ChoiceBox::wheelEvent(QWheelEvent *event)
{
    // Without the focus the wheel scrolls the page instead of changing the choice under the
    // pointer by accident.
    if (!hasFocus()) {
        // To the scroll area that holds the box.
        event->ignore();
        return;
    }
    QComboBox::wheelEvent(event);
}

void ChoiceBox::changeEvent(QEvent *event)
{
    // The base class goes first, so the room for the text is measured with the new font or style
    // settled.
    QComboBox::changeEvent(event);
    if (event->type() == QEvent::FontChange || event->type() == QEvent::StyleChange)
        syncHint(shownText());
}

void ChoiceBox::paintEvent(QPaintEvent *)
{
    // As QComboBox paints itself, with the label cut before the arrow.
    QStylePainter painter(this);
    painter.setPen(palette().color(QPalette::Text));
    QStyleOptionComboBox option;
    initStyleOption(&option);
    painter.drawComplexControl(QStyle::CC_ComboBox, option);
    // The style draws the label in ButtonText, so the placeholder's colour is put there. This
    // happens after the frame has been drawn and affects the label alone.
    if (currentIndex() < 0 && !placeholderText().isEmpty())
        option.palette.setBrush(QPalette::ButtonText, option.palette.placeholderText());
    // The style draws the text of the option and not that of the box, so the cut text goes in here
    // while currentText() stays whole.
    option.currentText = shownText();
    painter.drawControl(QStyle::CE_ComboBoxLabel, option);
    syncHint(option.currentText);
    paintIcon(painter, Icon::expandMore,
              QRectF(width() - kChoiceArrowRight - kChoiceArrowSize, (height() - kChoiceArrowSize) / 2.0,
                     kChoiceArrowSize, kChoiceArrowSize),
              isEnabled() ? theme::textMuted() : theme::disabled());
}

// ---------------------------------------------------------------------------
// Spinner

Spinner::Spinner(int diameter, const QColor &color, QWidget *parent)
    : QWidget(parent)
    , diameter_(diameter)
    , color_(color.isValid() ? color : theme::primary())
{
    setFixedSize(diameter, diameter);
    setAttribute(Qt::WA_TransparentForMouseEvents);
}

void Spinner::setColor(const QColor &color)
{
    color_ = color;
    update();
}

QSize Spinner::sizeHint() const
{
    return QSize(diameter_, diameter_);
}

void Spinner::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // One eighth of the diameter, but at least 1.5: a spinner of 24 gets a pen of 3, and one of 10
    // gets 1.5 instead of 1.25.
    const qreal pen = std::max(1.5, diameter_ / 8.0);
    // Half a pen inwards, so that the circle isn't clipped at the edge of the widget.
    const QRectF box = QRectF(rect()).adjusted(pen / 2, pen / 2, -pen / 2, -pen / 2);
    painter.setPen(QPen(theme::withAlpha(color_, 0.2), pen));
    painter.drawEllipse(box);
    painter.setPen(QPen(color_, pen, Qt::SolidLine, Qt::RoundCap));
    // Qt counts arcs in sixteenths of a degree, counter-clockwise. The minus makes a growing
    // angle_ turn clockwise, and the arc covers 100 degrees.
    painter.drawArc(box, -angle_ * 16, 100 * 16);
}

void Spinner::showEvent(QShowEvent *)
{
    // The timer runs only while the spinner is shown, so a hidden one costs nothing. An id of 0
    // means no timer, which keeps a second show from starting another.
    if (!timer_)
        timer_ = startTimer(33);
}

void Spinner::hideEvent(QHideEvent *)
{
    if (timer_) {
        killTimer(timer_);
        timer_ = 0;
    }
}

void Spinner::timerEvent(QTimerEvent *)
{
    // 14 degrees every 33 ms makes a full turn in about 0.85 seconds. The remainder keeps the
    // angle below 360.
    angle_ = (angle_ + 14) % 360;
    update();
}

// ---------------------------------------------------------------------------
// LightDismissDialog

LightDismissDialog::LightDismissDialog(QWidget *parent)
    : QDialog(parent, Qt::Dialog | Qt::FramelessWindowHint)
{
    // A modal dialog would make Qt block the other windows itself. Here the application filter
    // does that, because a press outside must also close the dialog.
    setWindowModality(Qt::NonModal);
}

void LightDismissDialog::open()
{
    // Clears the result of an earlier run. QDialog::open(), which this replaces, would make the
    // dialog window modal.
    setResult(0);
    show();
    raise();
    activateWindow();
}

void LightDismissDialog::showEvent(QShowEvent *event)
{
    QDialog::showEvent(event);
    if (!filtering_) {
        filtering_ = true;
        // On the application, the filter sees events for other windows too. The flag pairs each
        // installation with one removal in hideEvent().
        qApp->installEventFilter(this);
    }
    // The keyboard starts in the dialog: on its first control, or on the
    // dialog itself (where Escape closes it). A control that has it shows
    // its focus ring from the start, since Return or Space would press it.
    QWidget *focus = focusWidget();
    // A focus already set inside the dialog, for example before it was opened, is respected.
    if (!focus || !isAncestorOf(focus)) {
        QWidget *first = this;
        for (QWidget *widget = nextInFocusChain(); widget && widget != this;
             widget = widget->nextInFocusChain()) {
            // Takes the first control in Tab order that is visible, enabled and reachable by Tab.
            // The chain is a ring through the whole window, so the loop ends on coming back to the
            // dialog, which then takes the focus itself.
            if (isAncestorOf(widget) && widget->isVisibleTo(this) && widget->isEnabled()
                && (widget->focusPolicy() & Qt::TabFocus)) {
                first = widget;
                break;
            }
        }
        first->setFocus(Qt::ActiveWindowFocusReason);
        if (first != this)
            setAttribute(Qt::WA_KeyboardFocusChange);
    }
}

void LightDismissDialog::hideEvent(QHideEvent *event)
{
    // A hidden dialog must not go on swallowing the input of the other windows.
    if (filtering_) {
        filtering_ = false;
        qApp->removeEventFilter(this);
    }
    QDialog::hideEvent(event);
}

bool LightDismissDialog::outside(QObject *watched) const
{
    if (!watched->isWidgetType())
        return false; // a window's own events reach its widgets next
    // Follows the parents rather than the window, so a popup or a second dialog whose parent is in
    // this one counts as inside and can be used without closing it.
    for (const QObject *object = watched; object; object = object->parent()) {
        if (object == this)
            return false;
    }
    return true;
}

bool LightDismissDialog::eventFilter(QObject *watched, QEvent *event)
{
    switch (event->type()) {
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonDblClick:
    case QEvent::NonClientAreaMouseButtonPress:
    case QEvent::NonClientAreaMouseButtonDblClick:
    case QEvent::TouchBegin:
    case QEvent::TabletPress:
        if (!outside(watched))
            return false;
        // Closes as a rejection. The press is swallowed either way, so a click that dismisses the
        // dialog doesn't also press what lies under the pointer.
        if (isVisible())
            reject();
        return true;
    case QEvent::KeyPress:
        // Keys meant for another window bring the dialog forward instead.
        if (!outside(watched))
            return false;
        if (isVisible())
            activateWindow();
        return true;
    // The rest of the input meant for other widgets is swallowed with no further effect: wheel,
    // drags, the release after a press, and ShortcutOverride, which comes before a key's own
    // press.
    case QEvent::MouseButtonRelease:
    case QEvent::MouseMove:
    case QEvent::NonClientAreaMouseButtonRelease:
    case QEvent::Wheel:
    case QEvent::TouchUpdate:
    case QEvent::TouchEnd:
    case QEvent::TabletMove:
    case QEvent::TabletRelease:
    case QEvent::KeyRelease:
    case QEvent::ShortcutOverride:
    case QEvent::ContextMenu:
    case QEvent::DragEnter:
    case QEvent::DragMove:
    case QEvent::Drop:
        return outside(watched);
    // Painting, timers, focus and the like go through untouched; blocking them would stop the
    // other windows from working.
    default:
        return false;
    }
}

// ---------------------------------------------------------------------------
// Modal dialogs awaited from coroutines

namespace {

// Shared by the dialog's signals and the waiting coroutine, so it outlives whichever of them ends
// first. waiting is empty until the coroutine has suspended.
struct DialogOutcome {
    std::optional<int> result;
    std::coroutine_handle<> waiting;

    void finish(int code)
    {
        // The first code counts. A dialog that has finished is usually destroyed later, and that
        // second call must not change the answer or resume again.
        if (result)
            return;
        result = code;
        // Taken out before use, so the coroutine can be resumed once at most. The resumption is
        // queued: it runs from the event loop and not inside the dialog's signal or destructor, so
        // the coroutine is free to delete the dialog.
        if (std::coroutine_handle<> handle = std::exchange(waiting, {}))
            QMetaObject::invokeMethod(
                qApp, [handle] { handle.resume(); }, Qt::QueuedConnection);
    }
};

struct DialogAwaiter {
    std::shared_ptr<DialogOutcome> outcome;
    // If the dialog was closed before the wait began, the coroutine goes straight on; suspending
    // then would leave nobody to resume it.
    bool await_ready() const noexcept { return outcome->result.has_value(); }
    void await_suspend(std::coroutine_handle<> handle) { outcome->waiting = handle; }
    int await_resume() const noexcept { return *outcome->result; }
};

} // namespace

QCoro::Task<int> runDialog(QDialog *dialog)
{
    auto outcome = std::make_shared<DialogOutcome>();
    QObject::connect(dialog, &QDialog::finished, qApp, [outcome](int code) { outcome->finish(code); });
    // A dialog deleted while open, for instance along with its parent, never emits finished().
    // This ends the wait as a rejection. The context is qApp, so the connection doesn't depend on
    // an object that goes with the dialog.
    QObject::connect(dialog, &QObject::destroyed, qApp, [outcome] { outcome->finish(QDialog::Rejected); });
    // The button the keyboard starts on shows its ring from the start, since
    // Return or Space would press it.
    auto *start = new QObject(dialog);
    QObject::connect(qApp, &QApplication::focusChanged, start, [dialog, start](QWidget *, QWidget *now) {
        if (!now || now->window() != dialog)
            return;
        if (qobject_cast<QAbstractButton *>(now)) {
            dialog->setAttribute(Qt::WA_KeyboardFocusChange);
            // The button may have been painted already, before the attribute was set.
            now->update();
        }
        // Only the first focus inside the dialog matters, whether it falls on a button or not.
        // From then on Qt's own handling of the ring applies.
        start->deleteLater();
    });
    // Comes after the connections, since opening moves the focus and could in principle also end
    // the dialog.
    dialog->open();
    DialogAwaiter awaiter{outcome};
    const int result = co_await awaiter;
    co_return result;
}

void fitHeightToWidth(QWidget *window, bool keepAsMinimum)
{
    // Applies style and fonts first; measured before that, the texts could come out at another
    // height.
    window->ensurePolished();
    QLayout *layout = window->layout();
    if (!layout)
        return;
    layout->activate();
    const int height = layout->totalHeightForWidth(window->width());
    // The window only grows: a needed height of 300 turns 240 into 300 and leaves 400 as it is.
    // Without a layout nothing happens.
    if (height > window->height()) {
        // The minimum stops the window from being made smaller later and cutting its text.
        if (keepAsMinimum)
            window->setMinimumHeight(height);
        window->resize(window->width(), height);
    }
}

QCoro::Task<bool> confirmAction(QWidget *parent, QString title, QString text, QString actionWord)
{
    // Guarded because the parent may delete the dialog while the coroutine waits.
    QPointer<QDialog> dialog = new QDialog(parent);
    dialog->setObjectName(QLatin1String(kConfirmDialogObjectName));
    dialog->setWindowTitle(title);
    dialog->setAccessibleName(title);
    dialog->setMinimumWidth(360);
    dialog->setMaximumWidth(460);

    auto *layout = new QVBoxLayout(dialog);
    layout->setContentsMargins(24, 22, 24, 18);
    layout->setSpacing(12);
    auto *heading = new QLabel(title, dialog);
    heading->setTextFormat(Qt::PlainText);
    heading->setWordWrap(true);
    heading->setFont(theme::font(18, QFont::Bold));
    heading->setAccessibleName(title);
    layout->addWidget(heading);
    auto *body = new QLabel(text, dialog);
    body->setTextFormat(Qt::PlainText);
    body->setWordWrap(true);
    body->setFont(theme::font(14));
    body->setAccessibleName(text);
    layout->addWidget(body);
    layout->addSpacing(8);

    auto *buttons = new QHBoxLayout;
    buttons->addStretch(1);
    QPushButton *cancel = flatButton(QStringLiteral("Отмена"), dialog);
    cancel->setObjectName(QStringLiteral("cancelButton"));
    buttons->addWidget(cancel);
    // The icon is picked by the exact word, so a new or reworded action gets the refresh icon
    // unless it is added here.
    const Icon actionIcon = actionWord == QStringLiteral("Удалить")   ? Icon::deleteOutline
                            : actionWord == QStringLiteral("Закрыть") ? Icon::close
                                                                      : Icon::refresh;
    auto *action = new ActionButton(actionWord, actionIcon, true, 0, dialog);
    action->setObjectName(QStringLiteral("actionButton"));
    action->setButtonHeight(40);
    // Holds the button at its full label; in a tight row it could otherwise shrink and the label
    // would be cut.
    action->setMinimumWidth(action->sizeHint().width());
    buttons->addWidget(action);
    layout->addLayout(buttons);

    QObject::connect(cancel, &QPushButton::clicked, dialog, &QDialog::reject);
    // The plain pointer is enough for the button's action, since the button is a child of the
    // dialog and can't be pressed after it.
    QDialog *raw = dialog;
    action->setOnPressed([raw] { raw->accept(); });

    const int result = co_await runDialog(dialog);
    if (dialog)
        dialog->deleteLater();
    // Everything except the action button counts as no: the cancel button, Escape, closing the
    // window, or the dialog being deleted.
    co_return result == QDialog::Accepted;
}

} // namespace nuv
