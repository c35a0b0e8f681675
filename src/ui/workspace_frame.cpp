/*
 * Draws and wires the frame around the workspace: the top bar, the decorative band, the bottom
 * bar, the parameters panel and the rail that stands in for the panel. TopBar and ParametersPanel
 * read the shared PostprocessingScreenState in refresh, push the values into their child widgets
 * and send presses back to the state, to a shared action or to a dialog function. Both take their
 * layout apart and fill it again when the arrangement they compute differs from the last one. The
 * custom buttons paint themselves, so the numbers in sizeHint and paintEvent of a class have to be
 * changed together.
 */
#include "ui/workspace_frame.h"

#include "ui/app_theme.h"
#include "ui/dialog_entry_points.h"
#include "ui/icons.h"
#include "ui/theme_colors.h"
#include "ui/ui_kit.h"
#include "ui/workspace_actions.h"
#include "workspace/postprocessing_screen_state.h"
#include "workspace/workspace_text.h"

#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLinearGradient>
#include <QMenu>
#include <QPainter>
#include <QPainterPath>
#include <QSpacerItem>
#include <QToolButton>
#include <QVBoxLayout>

#include <cmath>
#include <utility>

namespace nuv {

namespace {

// The last case breaks out to the shared return, so a number outside the enumeration, which could
// come in through the cast in ProviderChip::setState, still gets a name instead of running off the
// end of the function.
QString providerName(LlmProvider provider)
{
    switch (provider) {
    case LlmProvider::local:
        return QStringLiteral("Локальный сервер");
    case LlmProvider::external:
        return QStringLiteral("Внешний провайдер");
    case LlmProvider::kvor:
        break;
    }
    return QStringLiteral("Сервер Тарвел...");
}

QColor barBrown()
{
    return QColor::fromRgba(m3::primaryPalette::tone60);
}

// A near-white icon button on the dark bar that runs the action (its icon,
// hint and name are the action's).
QToolButton *topIconButton(QAction *action, QWidget *parent)
{
    auto *button = new QToolButton(parent);
    button->setDefaultAction(action);
    button->setIconSize(QSize(22, 22));
    button->setFixedSize(40, 40);
    button->setAutoRaise(true);
    button->setCursor(Qt::PointingHandCursor);
    button->setFocusPolicy(Qt::TabFocus);
    // The button shows an icon without text, so a screen reader needs the name from here. The
    // action's tool tip serves because makeAction sets it to the command's text.
    button->setAccessibleName(action->toolTip());
    pressOnEnter(button);
    // The focus ring: the button takes the focus from Tab only (a tool
    // button's focus policy), so :focus is the keyboard's.
    button->setStyleSheet(QStringLiteral("QToolButton { border: none; border-radius: 20px; }"
                                         "QToolButton:hover { background: %1; }"
                                         "QToolButton:focus { border: 2px solid %2; }")
                              .arg(theme::withAlpha(Qt::white, 0.12).name(QColor::HexArgb),
                                   theme::withAlpha(Qt::white, 0.85).name(QColor::HexArgb)));
    return button;
}

} // namespace

// ---------------------------------------------------------------------------
// ProviderChip

ProviderChip::ProviderChip(QWidget *parent)
    : QAbstractButton(parent)
    , spinner_(new Spinner(12, theme::amber(), this))
{
    setFixedHeight(40);
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::TabFocus);
    pressOnEnter(this);
    setObjectName(QStringLiteral("providerChip"));
    setAccessibleDescription(QStringLiteral("Выбрать сервер обработки"));
    // The spinner stands where paintEvent draws the status dot. With a side of 12, an offset of 14
    // puts its centre at 20, 20, which is the dot's centre and half of the fixed height.
    spinner_->move(14, 14);
    spinner_->hide();
}

// The provider arrives as the number of an LlmProvider value. The test for an empty text lets the
// first call through even if its arguments equal the initial fields; after that the text is
// filled, since providerName has a name for any number.
void ProviderChip::setState(int provider, bool busy, bool ready, bool error, const QString &statusText)
{
    // The state is handed over on every state update: the chip is drawn
    // again only when what it shows changed.
    if (provider == provider_ && busy == busy_ && ready == ready_ && error == error_ && !text().isEmpty()
        && toolTip() == statusText)
        return;
    provider_ = provider;
    busy_ = busy;
    ready_ = ready;
    error_ = error;
    spinner_->setVisible(busy);
    const QString name = providerName(LlmProvider(provider));
    setText(name);
    setAccessibleName(name);
    setToolTip(statusText);
    // The width of the new name enters sizeHint, so the layout has to hear that the old hint no
    // longer holds.
    updateGeometry();
    layOutNow(parentWidget());
    update();
}

// Adds up what paintEvent draws from left to right: margin, dot, gap, icon and gap make 64, and 36
// follow the name for the arrow and its margins. A name 120 wide asks for 220; paintEvent then has
// 220 - 64 - 30 = 126 for it, so nothing is cut.
QSize ProviderChip::sizeHint() const
{
    return QSize(14 + 12 + 10 + 20 + 8
                     + QFontMetrics(theme::font(14, QFont::DemiBold)).horizontalAdvance(text()) + 6 + 20 + 10,
                 40);
}

void ProviderChip::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // Half a pixel inwards keeps the outline inside the widget and centres a pen of width 1 on
    // whole pixels, so antialiasing does not spread it over two.
    const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    painter.setBrush(underMouse() ? theme::barSurface().lighter(125) : theme::barSurface());
    painter.setPen(error_ ? QPen(theme::barRed(), 1.5) : QPen(theme::barOutline(), 1));
    painter.drawRoundedRect(box, 12, 12);
    qreal x = 14;
    // While busy the spinner fills this place and no dot is painted. Otherwise ready wins over
    // error, and with neither the dot stays dull red without a halo. The outline above looks at
    // error_ alone.
    if (!busy_) {
        const QPointF centre(x + 6, height() / 2.0);
        QColor dot = theme::barRedDull();
        bool glow = false;
        if (ready_) {
            dot = theme::barGreen();
            glow = true;
        } else if (error_) {
            dot = theme::barRed();
            glow = true;
        }
        if (glow) {
            // The halo has twice the radius of the dot and fades to full transparency at its rim,
            // so it shows no edge against the chip.
            QRadialGradient halo(centre, 9);
            halo.setColorAt(0, theme::withAlpha(dot, 0.55));
            halo.setColorAt(1, theme::withAlpha(dot, 0));
            painter.setPen(Qt::NoPen);
            painter.setBrush(halo);
            painter.drawEllipse(centre, 9, 9);
        }
        painter.setPen(Qt::NoPen);
        painter.setBrush(dot);
        painter.drawEllipse(centre, 4.5, 4.5);
    }
    // The position moves on whether a dot was drawn or not, so the icon and the name keep their
    // place when the spinner takes over.
    x += 12 + 10;
    const Icon providerIcon = LlmProvider(provider_) == LlmProvider::local ? Icon::computer : Icon::cloud;
    paintIcon(painter, providerIcon, QRectF(x, (height() - 20) / 2.0, 20, 20), theme::barTextMuted());
    x += 20 + 8;
    painter.setFont(theme::font(14, QFont::DemiBold));
    painter.setPen(theme::barText());
    // The last 30 pixels belong to the arrow. A chip squeezed below its hint shortens the name
    // with an ellipsis instead of writing over the arrow: at a width of 200 the name starts at 64
    // and has 106 left.
    const int room = int(width() - x - 30);
    painter.drawText(QRectF(x, 0, room, height()), Qt::AlignVCenter | Qt::AlignLeft,
                     QFontMetrics(painter.font()).elidedText(text(), Qt::ElideRight, room));
    paintIcon(painter, Icon::dropDown, QRectF(width() - 30, (height() - 22) / 2.0, 22, 22),
              theme::barTextMuted());
    if (showsFocusRing(this))
        paintFocusRing(painter, QRectF(rect()).adjusted(2, 2, -2, -2), 10, theme::withAlpha(Qt::white, 0.85));
}

// ---------------------------------------------------------------------------
// ConnectButton

ConnectButton::ConnectButton(QWidget *parent)
    : QAbstractButton(parent)
    , spinner_(new Spinner(13, theme::amber(), this))
{
    setObjectName(QStringLiteral("connectButton"));
    setFixedHeight(40);
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::TabFocus);
    pressOnEnter(this);
    spinner_->move(14, 13);
    spinner_->hide();
    // Goes through even if look_ already holds idle, because the text is still empty at this
    // point; setLook then fills in the label, the hint and the accessible texts.
    setLook(Look::idle);
}

// Derives the label, the hint and the spinner from the look. The look also decides what a press
// does, since the click handler in TopBar reads it back, so the wording here and the branches
// there must agree.
void ConnectButton::setLook(Look look)
{
    if (look == look_ && !text().isEmpty())
        return;
    look_ = look;
    QString label;
    QString hint;
    switch (look) {
    case Look::busy:
        label = QStringLiteral("Подключение…");
        hint = QStringLiteral("Отменить подключение");
        break;
    case Look::ready:
        label = QStringLiteral("Отключить");
        hint = QStringLiteral("Отключить LLM");
        break;
    case Look::error:
        label = QStringLiteral("Повторить");
        hint = QStringLiteral("Повторить подключение");
        break;
    case Look::idle:
        label = QStringLiteral("Подключить");
        hint = QStringLiteral("Подключить LLM");
        break;
    }
    spinner_->setVisible(look == Look::busy);
    setText(label);
    setToolTip(hint);
    setAccessibleName(label);
    setAccessibleDescription(hint);
    // Both the label and the extra room for the spinner enter sizeHint, so a change of look can
    // change the width the button asks for.
    updateGeometry();
    update();
}

// Gives the label 16 on either side and 22 more for the spinner while busy. paintEvent starts the
// label at 16, or at 34 when busy, and keeps 12 free on the right: a label 100 wide asks for 132
// and gets 104, or asks for 154 and gets 108.
QSize ConnectButton::sizeHint() const
{
    const int text = QFontMetrics(theme::font(14, QFont::Bold)).horizontalAdvance(this->text());
    return QSize(text + 32 + (look_ == Look::busy ? 22 : 0), 40);
}

void ConnectButton::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF box = QRectF(rect()).adjusted(0.75, 0.75, -0.75, -0.75);
    QColor textColour = Qt::white;
    switch (look_) {
    case Look::busy:
        painter.setPen(QPen(theme::amber(), 1.5));
        painter.setBrush(Qt::NoBrush);
        textColour = theme::amber();
        break;
    case Look::ready:
        painter.setPen(QPen(theme::withAlpha(Qt::white, 0.35), 1.5));
        painter.setBrush(Qt::NoBrush);
        break;
    case Look::error:
        painter.setPen(QPen(theme::barRed(), 1.5));
        painter.setBrush(Qt::NoBrush);
        textColour = theme::barRedText();
        break;
    case Look::idle:
        painter.setPen(Qt::NoPen);
        painter.setBrush(underMouse() ? theme::primary().lighter(112) : theme::primary());
        break;
    }
    // The outlined looks have no fill of their own, so hovering gives them a faint white one in
    // place of the empty brush. Idle is left out because its case has already picked a lighter
    // fill.
    if (underMouse() && look_ != Look::idle)
        painter.setBrush(theme::withAlpha(Qt::white, 0.08));
    painter.drawRoundedRect(box, 12, 12);
    painter.setFont(theme::font(14, QFont::Bold));
    painter.setPen(textColour);
    const int left = look_ == Look::busy ? 34 : 16;
    painter.drawText(QRectF(left, 0, width() - left - 12, height()), Qt::AlignVCenter | Qt::AlignLeft,
                     text());
    if (showsFocusRing(this))
        paintFocusRing(painter, QRectF(rect()).adjusted(2.5, 2.5, -2.5, -2.5), 10,
                       theme::withAlpha(Qt::white, 0.85));
}

// ---------------------------------------------------------------------------
// ActivityProgress

ActivityProgress::ActivityProgress(QWidget *parent)
    : QProgressBar(parent)
{
    setObjectName(QStringLiteral("activityProgress"));
    setAccessibleDescription(QStringLiteral("Текущее действие"));
    setTextVisible(false);
    setMinimumWidth(120);
    setFixedHeight(40);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    // Equal bounds are how a QProgressBar says that the length of the work is unknown, which fits
    // the state before the first activity.
    setRange(0, 0);
}

// Takes a share from 0 to 1, or no value for work of unknown length, which runs the moving piece
// instead of a filled track. An absent value differs from 0.0 in the comparison below, so a change
// between the two kinds is noticed even with the same message and colour.
void ActivityProgress::setActivity(const QString &message, const QColor &color, std::optional<double> value)
{
    if (message == message_ && color == color_ && value == value_)
        return;
    message_ = message;
    color_ = color;
    value_ = value;
    if (accessibleName() != message)
        setAccessibleName(message);
    // paintEvent draws from value_ and not from the base class; the base's range and value are
    // kept in step because accessibility tools read those.
    if (value) {
        setRange(0, 100);
        // Clamped first and then rounded to the nearest whole number: 0.426 gives 43, and 1.3
        // gives 100.
        setValue(int(std::lround(std::clamp(*value, 0.0, 1.0) * 100)));
    } else {
        setRange(0, 0);
        setValue(0);
    }
    update();
}

QSize ActivityProgress::sizeHint() const
{
    return QSize(240, 40);
}

QSize ActivityProgress::minimumSizeHint() const
{
    return QSize(120, 40);
}

// Uses the same clamping and rounding as setActivity, so the number drawn agrees with the value
// given to the base class. The empty string for an unknown value tells paintEvent to reserve no
// room for it.
QString ActivityProgress::percentText() const
{
    if (!value_)
        return {};
    return QString::number(std::lround(std::clamp(*value_, 0.0, 1.0) * 100)) + u'%';
}

// Runs the animation while the widget is shown, at about 30 ticks a second. A zero timer_ means
// that none is running; the check keeps a repeated show event from starting a second timer and
// losing the id of the first.
void ActivityProgress::showEvent(QShowEvent *)
{
    if (!timer_)
        timer_ = startTimer(33);
}

// Stops the ticks so that a hidden bar costs no wake-ups. phase_ is left as it is, so the piece
// goes on from there when the bar is shown again.
void ActivityProgress::hideEvent(QHideEvent *)
{
    if (timer_) {
        killTimer(timer_);
        timer_ = 0;
    }
}

void ActivityProgress::timerEvent(QTimerEvent *)
{
    // With a known value nothing moves by itself, so a tick asks for no repaint. The timer keeps
    // running, and the animation resumes as soon as an activity without a value is set.
    if (value_)
        return;
    // A pass is 100 steps taken two at a time: 50 ticks of 33 ms, or about 1.65 seconds.
    phase_ = (phase_ + 2) % 100;
    update();
}

void ActivityProgress::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // The message gets the left two thirds less a gap of 12, the track the rest less 44 for a
    // percentage. At a width of 360 the text has 228, the track starts at 240, and it is 76 wide
    // with a percentage or 120 without.
    const int textWidth = width() * 2 / 3 - 12;
    painter.setFont(theme::font(14, QFont::Bold));
    painter.setPen(Qt::white);
    painter.drawText(QRect(0, 0, textWidth, height()), Qt::AlignVCenter | Qt::AlignLeft,
                     QFontMetrics(painter.font()).elidedText(message_, Qt::ElideRight, textWidth));
    const qreal barLeft = width() * 2 / 3.0;
    const QString percent = percentText();
    const qreal percentWidth = percent.isEmpty() ? 0 : 44;
    const QRectF track(barLeft, height() / 2.0 - 3, width() - barLeft - percentWidth, 6);
    painter.setPen(Qt::NoPen);
    painter.setBrush(theme::barSurface().lighter(140));
    painter.drawRoundedRect(track, 3, 3);
    painter.setBrush(color_);
    if (value_) {
        const qreal filled = track.width() * std::clamp(*value_, 0.0, 1.0);
        // Zero leaves the track empty. A small share is widened to 6 so that the rounded ends of
        // radius 3 keep their shape: 0.05 of a track 76 wide would be 3.8.
        if (filled > 0)
            painter.drawRoundedRect(QRectF(track.left(), track.top(), std::max<qreal>(filled, 6), 6), 3, 3);
        painter.setFont(theme::font(13, QFont::Bold));
        painter.setPen(color_);
        painter.drawText(QRectF(track.right(), 0, percentWidth, height()), Qt::AlignVCenter | Qt::AlignRight,
                         percent);
    } else {
        // The moving piece is 35 % of the track, and its start travels from one piece before the
        // left end towards the right end, so it slides in and out. On a track 100 wide the start
        // is at -35 for phase 0, at 32.5 for phase 50 and at 97.3 for phase 98.
        const qreal span = track.width() * 0.35;
        const qreal start = track.left() + (track.width() + span) * phase_ / 100.0 - span;
        // Cut at both ends of the track. At phase 0 the piece would end exactly at the left end,
        // so its width comes out as zero.
        QRectF piece(std::max(start, track.left()), track.top(), 0, 6);
        piece.setRight(std::min(start + span, track.right()));
        painter.save();
        // A piece that has just entered or is about to leave could stick out past the rounded
        // corners of the track, so it is clipped to the track's shape. The save and restore around
        // it confine the clip to this one drawing.
        QPainterPath clip;
        clip.addRoundedRect(track, 3, 3);
        painter.setClipPath(clip);
        painter.drawRoundedRect(piece, 3, 3);
        painter.restore();
    }
}

// ---------------------------------------------------------------------------
// TopBar

TopBar::TopBar(PostprocessingScreenState &state, WorkspaceActions &actions, QWidget *parent)
    : QWidget(parent)
    , state_(state)
    , chip_(new ProviderChip(this))
    , menu_(new QMenu(this))
    , connect_(new ConnectButton(this))
    , stop_(new ActionButton(QStringLiteral("Стоп"), Icon::stop, true, 140, this))
    , activity_(new ActivityProgress(this))
    , settings_(topIconButton(actions.settings(), this))
    , help_(topIconButton(actions.help(), this))
    , rows_(new QVBoxLayout(this))
{
    setObjectName(QStringLiteral("topBar"));
    rows_->setContentsMargins(16, 17, 16, 17);
    rows_->setSpacing(12);
    menu_->setObjectName(QStringLiteral("providerMenu"));
    stop_->setObjectName(QStringLiteral("topStopButton"));
    settings_->setObjectName(QStringLiteral("settingsButton"));
    help_->setObjectName(QStringLiteral("helpButton"));

    // The menu is filled anew at each press, so the check mark stands by the provider that the
    // settings name at that moment. Clearing deletes the actions of the last time together with
    // their connections.
    connect(chip_, &QAbstractButton::clicked, this, [this] {
        menu_->clear();
        const LlmProvider current = state_.llmSettings().provider;
        for (LlmProvider provider : {LlmProvider::kvor, LlmProvider::local, LlmProvider::external}) {
            const Icon icon = provider == current              ? Icon::check
                              : provider == LlmProvider::local ? Icon::computer
                                                               : Icon::cloud;
            QAction *action = menu_->addAction(makeIcon(icon, theme::textMuted()), providerName(provider));
            action->setData(int(provider));
            // The provider is captured by value because the action is triggered long after the
            // loop variable is gone.
            connect(action, &QAction::triggered, this, [this, provider] { state_.changeProvider(provider); });
        }
        // popup returns at once and the choice arrives later through the connections made above.
        // The menu opens 4 pixels under the left edge of the chip.
        menu_->popup(chip_->mapToGlobal(QPoint(0, chip_->height() + 4)));
    });
    // Busy and ready both lead to disconnecting, which for busy means giving up the attempt; error
    // and idle connect. Since refresh also reports a local server that starts or stops as busy, a
    // press during either goes to disconnectLlm as well.
    connect(connect_, &QAbstractButton::clicked, this, [this] {
        if (connect_->look() == ConnectButton::Look::busy || connect_->look() == ConnectButton::Look::ready)
            state_.disconnectLlm();
        else
            state_.connectCurrentProvider();
    });
    stop_->setAction(actions.stop());
    // Comes last because it hands values to the child widgets and ends in arrange, which fills the
    // rows for the first time.
    refresh();
}

// The first match wins: the start of a local model is named by its stage even if a connection is
// being made as well, and generating shows when none of the server's activities applies. An empty
// result means no activity, and arrange then hides the progress.
QString TopBar::activityText() const
{
    if (state_.localServerStarting())
        return QStringLiteral("Запуск локальной модели: ") + state_.localServerStage();
    if (state_.localServerStopping())
        return localServerStoppingActivity();
    if (state_.llmConnecting())
        return kConnectingActivity;
    if (state_.generating())
        return kGeneratingActivity;
    return {};
}

void TopBar::refresh()
{
    // The start and the stop of the local server count as busy along with connecting, so the chip
    // spins and the connection button offers to cancel during all three.
    const bool busy = state_.llmConnecting() || state_.localServerStarting() || state_.localServerStopping();
    const QString status = state_.localServerStarting()
                               ? QStringLiteral("Запуск локальной модели: ") + state_.localServerStage()
                               : state_.llmStatusText();
    chip_->setState(int(state_.llmSettings().provider), busy, state_.llmReady(), state_.llmError(), status);
    // Busy is tested before ready and ready before error, so a new attempt after a failure shows
    // as an attempt and not as the old error.
    connect_->setLook(busy                ? ConnectButton::Look::busy
                      : state_.llmReady() ? ConnectButton::Look::ready
                      : state_.llmError() ? ConnectButton::Look::error
                                          : ConnectButton::Look::idle);
    // Without an activity the bar is hidden, and forgets the last one (a
    // hidden bar is still handed to a screen reader).
    const QString activity = activityText();
    const bool starting = state_.localServerStarting();
    // The start of a local model is the one activity with a measured share and gets the amber
    // colour; the others pass no value and show the moving piece.
    activity_->setActivity(activity, starting ? theme::amber() : barBrown(),
                           starting ? std::optional<double>(state_.localServerProgress()) : std::nullopt);
    // The presence of an activity or a request can change the rows, so the arrangement is checked
    // on each refresh and not just on a resize.
    arrange();
}

void TopBar::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    arrange();
}

// Chooses between one row and two and rebuilds the layout to match. The fixed height it sets can
// bring another resize event and so another call; the key is stored before the layout is touched,
// so that call finds nothing to do.
void TopBar::arrange()
{
    const bool oneRow = width() >= kOneRowWidth;
    // Стоп shows while a request runs or waits for its connection.
    const bool generating = state_.reportUnderWay();
    const bool hasActivity = !activityText().isEmpty();
    // Each fact that shapes the rows has a bit of its own, so equal keys mean equal rows. A wide
    // bar with a request and no activity gives 1 + 2 = 3; a narrow one with both gives 2 + 4 = 6.
    const int key = (oneRow ? 1 : 0) | (generating ? 2 : 0) | (hasActivity ? 4 : 0);
    if (key == arrangedFor_)
        return;
    arrangedFor_ = key;
    oneRow_ = oneRow;
    // takeAt passes on ownership of the layout item but not of the widget in it, so the buttons
    // survive as children of the bar. For a nested row item->layout() is the item itself, so
    // deleting the item deletes the row too.
    while (QLayoutItem *item = rows_->takeAt(0)) {
        if (QLayout *row = item->layout()) {
            while (QLayoutItem *inner = row->takeAt(0))
                delete inner;
        }
        delete item;
    }
    // A widget left out of the new rows is still a child of the bar and would stay painted at its
    // old place, so visibility is set for both cases.
    stop_->setVisible(generating);
    activity_->setVisible(hasActivity);
    const auto newRow = [] {
        auto *row = new QHBoxLayout;
        row->setSpacing(10);
        return row;
    };
    const auto addCluster = [this](QHBoxLayout *row) {
        row->addWidget(chip_);
        row->addWidget(connect_);
    };
    if (oneRow) {
        QHBoxLayout *row = newRow();
        addCluster(row);
        if (generating) {
            row->addSpacing(8);
            row->addWidget(stop_);
        }
        if (hasActivity) {
            row->addSpacing(12);
            // The stretch of 1 gives the spare width to the progress. Without an activity an empty
            // stretch takes it instead, and the two icon buttons stay at the right edge either
            // way.
            row->addWidget(activity_, 1);
            row->addSpacing(8);
        } else {
            row->addStretch(1);
        }
        row->addWidget(settings_);
        row->addWidget(help_);
        rows_->addLayout(row);
        // One row 40 high between margins of 17 makes 74. Changing the margins or the button
        // heights means changing this number as well.
        setFixedHeight(74);
    } else if (generating || hasActivity) {
        // In a narrow bar Стоп and the icon buttons go to the upper row, which leaves the lower
        // one to the chip, the connection button and the progress.
        QHBoxLayout *first = newRow();
        if (generating)
            first->addWidget(stop_);
        first->addStretch(1);
        first->addWidget(settings_);
        first->addWidget(help_);
        rows_->addLayout(first);
        QHBoxLayout *second = newRow();
        addCluster(second);
        if (hasActivity) {
            second->addSpacing(12);
            second->addWidget(activity_, 1);
        } else {
            second->addStretch(1);
        }
        rows_->addLayout(second);
        // Two rows of 40 with the spacing of 12 between them and margins of 17 make 126.
        setFixedHeight(126);
    } else {
        // With nothing under way even a narrow bar needs a single row, so it keeps the lower
        // height until a request or an activity appears.
        QHBoxLayout *row = newRow();
        addCluster(row);
        row->addStretch(1);
        row->addWidget(settings_);
        row->addWidget(help_);
        rows_->addLayout(row);
        setFixedHeight(74);
    }
}

void TopBar::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    QLinearGradient ground(0, 0, 0, height());
    ground.setColorAt(0, theme::barBackground().lighter(115));
    ground.setColorAt(1, theme::barBackground());
    painter.fillRect(rect(), ground);
}

// ---------------------------------------------------------------------------
// WoodBand and BottomActionBar

WoodBand::WoodBand(QWidget *parent)
    : QWidget(parent)
{
    setFixedHeight(18);
    // The band is decoration, so presses on it go through to what lies underneath.
    setAttribute(Qt::WA_TransparentForMouseEvents);
}

void WoodBand::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QLinearGradient ground(0, 0, 0, height());
    ground.setColorAt(0, QColor::fromRgba(m3::primaryPalette::tone50));
    ground.setColorAt(0.5, QColor::fromRgba(m3::primaryPalette::tone40));
    ground.setColorAt(1, QColor::fromRgba(m3::primaryPalette::tone30));
    painter.fillRect(rect(), ground);
    // Thin, slightly wavy grain lines.
    const int w = width();
    // The five lines start from heights of 3.5, 6.3, 9.1, 11.9 and 14.7. The wave adds at most 0.9
    // + 0.35 = 1.25 either way, so they stay inside the 18 pixels and clear of the edge lines
    // drawn below.
    for (int i = 0; i < 5; ++i) {
        const qreal y = 3.5 + i * 2.8;
        QPainterPath grain;
        grain.moveTo(0, y);
        for (int x = 0; x <= w; x += 24) {
            // Depends on nothing but the position and the line number, so the grain is the same at
            // each repaint and does not flicker. The factors 37 and 11 shift the two waves
            // differently from line to line, so the lines are not copies of each other.
            const qreal wave = std::sin((x + i * 37) / 90.0) * 0.9 + std::sin((x + i * 11) / 23.0) * 0.35;
            grain.lineTo(x, y + wave);
        }
        painter.setPen(QPen(QColor(40, 20, 5, 40 + (i % 2) * 20), 0.8));
        painter.drawPath(grain);
    }
    painter.setPen(QPen(QColor(255, 220, 190, 90), 1));
    painter.drawLine(QPointF(0, 0.5), QPointF(w, 0.5));
    painter.setPen(QPen(QColor(30, 15, 5, 160), 1));
    painter.drawLine(QPointF(0, height() - 0.5), QPointF(w, height() - 0.5));
}

BottomActionBar::BottomActionBar(QWidget *parent)
    : QWidget(parent)
{
    setObjectName(QStringLiteral("bottomBar"));
    setFixedHeight(48);
    auto *layout = new QHBoxLayout(this);
    layout->setContentsMargins(18, 4, 18, 4);
    layout->setSpacing(10);
    layout->addWidget(iconLabel(Icon::lock, 18, theme::barTextMuted(), this));
    auto *text = plainLabel(QStringLiteral("Рабочие файлы сохраняются локально на компьютере."),
                            theme::font(13), theme::barTextMuted(), this);
    text->setWordWrap(true);
    // Allows two lines of wrapped text and 2 pixels to spare, because the bar has a fixed height
    // of 48 and its margins leave 40 for the label.
    text->setMaximumHeight(QFontMetrics(text->font()).lineSpacing() * 2 + 2);
    layout->addWidget(text, 1);
}

void BottomActionBar::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.fillRect(rect(), theme::barBackground());
}

// ---------------------------------------------------------------------------
// PanelActionLink

PanelActionLink::PanelActionLink(char16_t glyph, const QString &label, bool destructive, QWidget *parent)
    : QAbstractButton(parent)
    , glyph_(glyph)
    , destructive_(destructive)
{
    setText(label);
    setAccessibleName(label);
    setFixedHeight(32);
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::TabFocus);
    pressOnEnter(this);
}

// ParametersPanel::refresh hands over an empty function when there is nothing the link could act
// on, so an empty one is a regular argument here.
void PanelActionLink::setOnPressed(std::function<void()> action)
{
    action_.set(std::move(action));
}

// The fixed parts come to 33, so a label 60 wide asks for 93. paintEvent starts the label at 27
// and gives it the rest, 66, which leaves the margin on the right.
QSize PanelActionLink::sizeHint() const
{
    // The icon 6 in, the label 6 after it, 6 after the label.
    return QSize(6 + 15 + 6 + QFontMetrics(theme::font(13, QFont::DemiBold)).horizontalAdvance(text()) + 6,
                 32);
}

void PanelActionLink::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // Disabled is tested first, so a delete link that is off looks like any other link that is off
    // and does not keep its warning colour.
    const QColor colour = !isEnabled()   ? theme::disabled()
                          : destructive_ ? theme::destructive()
                                         : theme::primary();
    if (isEnabled() && underMouse()) {
        painter.setPen(Qt::NoPen);
        painter.setBrush(theme::withAlpha(colour, 0.08));
        painter.drawRoundedRect(QRectF(rect()).adjusted(0, 2, 0, -2), 8, 8);
    }
    paintIcon(painter, Icon(glyph_), QRectF(6, (height() - 15) / 2.0, 15, 15), colour);
    painter.setFont(theme::font(13, QFont::DemiBold));
    painter.setPen(colour);
    painter.drawText(QRectF(6 + 15 + 6, 0, width() - 27, height()), Qt::AlignVCenter | Qt::AlignLeft, text());
    if (showsFocusRing(this))
        paintFocusRing(painter, QRectF(rect()).adjusted(0, 2, 0, -2), 8, colour);
}

// ---------------------------------------------------------------------------
// ParametersPanel

namespace {

// Returns the row and passes the info button back through the reference, so the panel can give it
// its own help dialog. The row is the button's parent and owns it.
QWidget *sectionHeader(const QString &title, TinyIconButton *&info, QWidget *parent)
{
    auto *row = new QWidget(parent);
    auto *layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    QFont font = theme::font(11, QFont::Bold);
    font.setLetterSpacing(QFont::AbsoluteSpacing, 1.2);
    auto *label = plainLabel(title, font, theme::textFaint(), row);
    layout->addWidget(label, 1);
    info = new TinyIconButton(Icon::infoOutline, QStringLiteral("Посмотреть подробности"), row);
    info->setFixedSize(22, 22);
    info->setIconSize(QSize(16, 16));
    layout->addWidget(info);
    return row;
}

ChoiceBox *choiceBox(const QString &role, QWidget *parent)
{
    auto *box = new ChoiceBox(parent);
    box->setAccessibleDescription(role);
    box->setMinimumHeight(40);
    // The box asks for room for 8 characters and an icon, not for its longest entry. Otherwise a
    // long profile name would raise the least width that ParametersPanel::arrange measures and
    // force fewer columns.
    box->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    box->setMinimumContentsLength(8);
    box->setFont(theme::font(14));
    box->setCursor(Qt::PointingHandCursor);
    return box;
}

} // namespace

ParametersPanel::ParametersPanel(PostprocessingScreenState &state, WorkspaceActions &actions, QWidget *parent)
    : QWidget(parent)
    , state_(state)
    , actions_(actions)
{
    setObjectName(QStringLiteral("parametersPanel"));

    header_ = new QWidget(this);
    auto *header = new QHBoxLayout(header_);
    header->setContentsMargins(0, 0, 0, 0);
    auto *title = plainLabel(QStringLiteral("Параметры обработки"), theme::font(16, QFont::Bold),
                             theme::text(), header_);
    header->addWidget(title, 1);
    collapse_ = new TinyIconButton(Icon::chevronRight, QStringLiteral("Свернуть панель"), header_);
    // The press changes the state and hides nothing here; showing or hiding the panel is left to
    // whoever follows that state.
    collapse_->setOnPressed([this] { state_.setParametersPanelVisible(false); });
    // Hidden above the document (see arrange), where it keeps its room, so
    // that the header keeps its height.
    QSizePolicy collapsePolicy = collapse_->sizePolicy();
    collapsePolicy.setRetainSizeWhenHidden(true);
    collapse_->setSizePolicy(collapsePolicy);
    header->addWidget(collapse_);

    // Writes the new widget into the member through the reference and returns its layout. The
    // member therefore has to be filled by this call before the next lines use it as the parent of
    // the section's parts.
    const auto section = [this](QWidget *&widget) {
        widget = new QWidget(this);
        auto *layout = new QVBoxLayout(widget);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->setSpacing(8);
        return layout;
    };

    QVBoxLayout *profile = section(profileSection_);
    profile->addWidget(sectionHeader(QStringLiteral("ПРОФИЛЬ ОБРАБОТКИ"), profileInfo_, profileSection_));
    profileInfo_->setOnPressed([this] { showProfileHelpDialog(window(), state_); });
    profiles_ = choiceBox(QStringLiteral("Профиль обработки"), profileSection_);
    profiles_->setObjectName(QStringLiteral("profileBox"));
    profiles_->setPlaceholderText(QStringLiteral("Нет профилей"));
    // activated comes from a choice made by the user and not from setCurrentIndex, so the updates
    // in refresh do not select the profile a second time.
    connect(profiles_, &QComboBox::activated, this, [this](int index) {
        const QString path = profiles_->itemData(index).toString();
        selectProfile(window(), state_, path);
    });
    profile->addWidget(profiles_);
    auto *profileLinks = new QHBoxLayout;
    profileLinks->setSpacing(2);
    profileNew_ = new PanelActionLink(char16_t(Icon::add), QStringLiteral("Новый"), false, profileSection_);
    profileEdit_ =
        new PanelActionLink(char16_t(Icon::edit), QStringLiteral("Изменить"), false, profileSection_);
    profileDelete_ =
        new PanelActionLink(char16_t(Icon::deleteOutline), QStringLiteral("Удалить"), true, profileSection_);
    // The new link does the same whatever is selected, so it is set once here. The edit and delete
    // links depend on the selection and get their actions in refresh.
    profileNew_->setOnPressed([this] { openProfileEditor(window(), state_, std::nullopt); });
    profileLinks->addWidget(profileNew_);
    profileLinks->addWidget(profileEdit_);
    profileLinks->addStretch(1);
    profileLinks->addWidget(profileDelete_);
    profile->addLayout(profileLinks);

    QVBoxLayout *templ = section(templateSection_);
    templ->addWidget(sectionHeader(QStringLiteral("ШАБЛОН ОТЧЕТА"), templateInfo_, templateSection_));
    templateInfo_->setOnPressed([this] { showTemplateHelpDialog(window(), state_); });
    templates_ = choiceBox(QStringLiteral("Шаблон отчета"), templateSection_);
    templates_->setObjectName(QStringLiteral("templateBox"));
    templates_->setPlaceholderText(QStringLiteral("Нет шаблонов"));
    // The visible label may carry a suffix added in refresh, so the choice is passed on by the
    // path stored with the entry and not by its text.
    connect(templates_, &QComboBox::activated, this, [this](int index) {
        const QString path = templates_->itemData(index).toString();
        selectDocxTemplate(window(), state_, path);
    });
    templ->addWidget(templates_);
    auto *templateLinks = new QHBoxLayout;
    templateLinks->setSpacing(2);
    templateNew_ = new PanelActionLink(char16_t(Icon::add), QStringLiteral("Новый"), false, templateSection_);
    templateEdit_ =
        new PanelActionLink(char16_t(Icon::edit), QStringLiteral("Изменить"), false, templateSection_);
    templateDelete_ =
        new PanelActionLink(char16_t(Icon::deleteOutline), QStringLiteral("Удалить"), true, templateSection_);
    templateNew_->setOnPressed([this] { addDocxTemplate(window(), state_); });
    templateLinks->addWidget(templateNew_);
    templateLinks->addWidget(templateEdit_);
    templateLinks->addStretch(1);
    templateLinks->addWidget(templateDelete_);
    templ->addLayout(templateLinks);

    QVBoxLayout *estimate = section(estimateSection_);
    estimate->setSpacing(4);
    estimate->addWidget(sectionHeader(QStringLiteral("ОБЪЁМ ЗАПРОСА"), estimateInfo_, estimateSection_));
    estimateInfo_->setOnPressed([this] { showTokenEstimateHelpDialog(window(), state_); });
    total_ = plainLabel(QString(), theme::font(24, QFont::Bold), theme::text(), estimateSection_);
    total_->setObjectName(QStringLiteral("estimateTotal"));
    total_->setAccessibleDescription(QStringLiteral("Объём запроса"));
    estimate->addWidget(total_);
    transcriptTokens_ = plainLabel(QString(), theme::font(12), theme::textFaint(), estimateSection_);
    promptTokens_ = plainLabel(QString(), theme::font(12), theme::textFaint(), estimateSection_);
    estimate->addWidget(transcriptTokens_);
    estimate->addWidget(promptTokens_);
    warning_ = plainLabel(QString(), theme::font(13, QFont::DemiBold), theme::primary(), estimateSection_);
    warning_->setObjectName(QStringLiteral("estimateWarning"));
    warning_->setWordWrap(true);
    // Stays hidden until refresh finds a warning, so that an empty label takes no room in the
    // section.
    warning_->hide();
    estimate->addWidget(warning_);

    firstDivider_ = divider(this);
    secondDivider_ = divider(this);
    main_ = new ActionButton(QStringLiteral("Сформировать отчёт"), Icon::description, false, 0, this);
    main_->setObjectName(QStringLiteral("generateButton"));
    main_->setButtonHeight(48);
    // The button follows the enabled state of its action, and turning into
    // Стоп (or back) it is off for a moment, which sends the focus on: a
    // keyboard press would leave the next one to another control.
    keepKeyboardWhileOff(main_);
    grid_ = new QGridLayout(this);
    grid_->setContentsMargins(0, 0, 0, 0);
    // Filling the height ignores the width, so 0 will do. The call needs the sections, the
    // dividers, the main button and the grid, so it stands after all of them.
    arrange(true, 0);
    refresh();
}

// With fillHeight the panel stands beside the document in one column and the width is not looked
// at. Without it the width decides how many columns fit. The grid is rebuilt when the result
// differs from the arrangement in place.
void ParametersPanel::arrange(bool fillHeight, int width)
{
    // Above the document the panel is always shown, collapsed or not: its
    // collapse button would change nothing there that the operator could
    // see, so it is offered beside the document only.
    collapse_->setVisible(fillHeight);
    Arrangement arrangement = Arrangement::fill;
    if (!fillHeight) {
        // Each column needs the least width of its widest part, and the
        // columns the gaps between them.
        const auto least = [](QWidget *part) { return part->minimumSizeHint().width(); };
        const int profile = least(profileSection_);
        const int templ = least(templateSection_);
        const int estimate = least(estimateSection_);
        const int button = least(main_);
        // The estimate and the main button share the third column, so the wider of them counts.
        // With least widths of 200, 180, 160 and 190 for the button, three columns need 200 + 180
        // + 190 = 570 and two gaps; two columns need 200 + 190 = 390 and one gap.
        if (width >= profile + templ + std::max(estimate, button) + 2 * kColumnGap)
            arrangement = Arrangement::threeColumns;
        else if (width >= std::max(profile, estimate) + std::max(templ, button) + kColumnGap)
            arrangement = Arrangement::twoColumns;
        else
            arrangement = Arrangement::oneColumn;
    }
    // arranged_ is needed for the first call, when the grid is still empty although arrangement_
    // may already equal the result.
    if (arranged_ && arrangement == arrangement_)
        return;
    arranged_ = true;
    arrangement_ = arrangement;
    while (QLayoutItem *item = grid_->takeAt(0))
        delete item;
    // An emptied grid keeps its rows and their stretches, so the stretch of row 6 from the filling
    // arrangement would go on pushing the parts of the next one apart. Column 0 needs no reset
    // because each branch below sets it to 1.
    for (int row = 0; row < grid_->rowCount(); ++row)
        grid_->setRowStretch(row, 0);
    grid_->setColumnStretch(1, 0);
    grid_->setColumnStretch(2, 0);
    grid_->setVerticalSpacing(10);
    if (arrangement == Arrangement::threeColumns) {
        // At natural height: the profile, the template, and the estimate
        // with the main button under it.
        grid_->setHorizontalSpacing(kColumnGap);
        grid_->addWidget(header_, 0, 0, 1, 3);
        // The profile and the template span rows 1 and 2, so the estimate and the main button can
        // stack beside them. Aligned to the top, they keep their own height instead of being
        // stretched over both rows.
        grid_->addWidget(profileSection_, 1, 0, 2, 1, Qt::AlignTop);
        grid_->addWidget(templateSection_, 1, 1, 2, 1, Qt::AlignTop);
        grid_->addWidget(estimateSection_, 1, 2);
        grid_->addWidget(main_, 2, 2, Qt::AlignBottom);
        for (int column = 0; column < 3; ++column)
            grid_->setColumnStretch(column, 1);
        firstDivider_->hide();
        secondDivider_->hide();
    } else if (arrangement == Arrangement::twoColumns) {
        // At natural height: the profile beside the template, the
        // estimate beside the main button.
        grid_->setHorizontalSpacing(kColumnGap);
        grid_->addWidget(header_, 0, 0, 1, 2);
        grid_->addWidget(profileSection_, 1, 0);
        grid_->addWidget(templateSection_, 1, 1);
        grid_->addWidget(estimateSection_, 2, 0);
        grid_->addWidget(main_, 2, 1, Qt::AlignBottom);
        grid_->setColumnStretch(0, 1);
        grid_->setColumnStretch(1, 1);
        firstDivider_->hide();
        secondDivider_->hide();
    } else {
        // One column; beside the document the main button sits at the
        // bottom of the panel, above it right under the estimate.
        grid_->setHorizontalSpacing(0);
        grid_->addWidget(header_, 0, 0);
        grid_->addWidget(profileSection_, 1, 0);
        grid_->addWidget(firstDivider_, 2, 0);
        grid_->addWidget(templateSection_, 3, 0);
        grid_->addWidget(secondDivider_, 4, 0);
        grid_->addWidget(estimateSection_, 5, 0);
        // Row 6 holds no widget. When filling, its stretch takes the spare height and pushes the
        // main button in row 7 to the bottom; otherwise it stays empty.
        if (arrangement == Arrangement::fill)
            grid_->setRowStretch(6, 1);
        grid_->addWidget(main_, 7, 0);
        grid_->setColumnStretch(0, 1);
        firstDivider_->show();
        secondDivider_->show();
    }
    grid_->invalidate();
    updateGeometry();
}

// Gives the first control a keyboard user should land on. isHidden reports that arrange has hidden
// the button itself, while isVisible would also be false for a panel whose window is not shown
// yet.
QWidget *ParametersPanel::keyboardEntry() const
{
    return collapse_->isHidden() ? static_cast<QWidget *>(profileInfo_) : collapse_;
}

// heightForWidth gives -1 when nothing in the layout has a height that depends on the width, and
// the size hint serves then. Wrapped text such as the warning makes the height depend on the
// width.
int ParametersPanel::naturalHeight(int width) const
{
    const int forWidth = heightForWidth(width);
    return forWidth >= 0 ? forWidth : sizeHint().height();
}

void ParametersPanel::refresh()
{
    // Profiles.
    QStringList items;
    // The name and the path together are the key of an entry, so a renamed, moved, added, removed
    // or reordered profile makes the lists differ. With equal lists the box is not refilled.
    for (const ProcessingProfile &profile : state_.profiles())
        items << profile.name + u'\n' + profile.path;
    if (items != profileItems_) {
        profileItems_ = items;
        // Clearing and refilling moves the current index several times; the blocker keeps the box
        // from announcing those steps until the scope ends.
        QSignalBlocker block(profiles_);
        profiles_->clear();
        for (const ProcessingProfile &profile : state_.profiles())
            profiles_->addItem(profile.name, profile.path);
    }
    {
        QSignalBlocker block(profiles_);
        const std::optional<ProcessingProfile> &selected = state_.selectedProfile();
        // Set even when the list is unchanged, because the selection can change by itself. Without
        // a selection, or with a path that is not in the list, the index is -1 and the placeholder
        // text shows.
        profiles_->setCurrentIndex(selected ? profiles_->findData(selected->path) : -1);
        profiles_->setEnabled(!state_.profiles().isEmpty());
        profiles_->setAccessibleName(profiles_->currentIndex() >= 0 ? profiles_->currentText()
                                                                    : QStringLiteral("Нет профилей"));
        if (selected) {
            // The edit action keeps its own copy of the profile shown now, so a later press does
            // not rely on the reference above. The next refresh replaces the action along with the
            // copy.
            const ProcessingProfile profile = *selected;
            profileEdit_->setOnPressed([this, profile] { openProfileEditor(window(), state_, profile); });
            profileDelete_->setOnPressed([this] { deleteProfile(window(), state_); });
        } else {
            profileEdit_->setOnPressed({});
            profileDelete_->setOnPressed({});
        }
    }
    // Templates.
    items.clear();
    QStringList labels;
    for (const DocxTemplateInfo &info : state_.templates()) {
        QString label = info.name;
        // The base template is tested first, so one that also has no questions is marked as base
        // and gets no second suffix.
        if (info.isBase)
            label += QStringLiteral(" · базовый");
        else if (!info.hasQuestions)
            label += QStringLiteral(" · без вопросов");
        labels << label;
        // The suffix is part of the key, so the box is refilled when a template gains or loses its
        // questions even though its name and path stay the same.
        items << label + u'\n' + info.path;
    }
    if (items != templateItems_) {
        templateItems_ = items;
        QSignalBlocker block(templates_);
        templates_->clear();
        // The labels were gathered in the order of state_.templates(), so one index serves for the
        // label and for its path.
        for (int i = 0; i < labels.size(); ++i)
            templates_->addItem(labels.at(i), state_.templates().at(i).path);
    }
    {
        QSignalBlocker block(templates_);
        const std::optional<DocxTemplateInfo> &selected = state_.selectedTemplate();
        templates_->setCurrentIndex(selected ? templates_->findData(selected->path) : -1);
        templates_->setEnabled(!state_.templates().isEmpty());
        templates_->setAccessibleName(templates_->currentIndex() >= 0 ? templates_->currentText()
                                                                      : QStringLiteral("Нет шаблонов"));
        // The base template offers neither editing nor deleting: both links get an empty action,
        // just as they do when nothing is selected.
        if (selected && !selected->isBase) {
            templateEdit_->setOnPressed([this] { editSelectedDocxTemplate(window(), state_); });
            templateDelete_->setOnPressed([this] { deleteSelectedDocxTemplate(window(), state_); });
        } else {
            templateEdit_->setOnPressed({});
            templateDelete_->setOnPressed({});
        }
    }
    // The request estimate.
    const qint64 total = state_.estimatedTotalTokens();
    total_->setText(QStringLiteral("≈ ") + formatTokens(total) + u' ' + tokensWord(total));
    total_->setAccessibleName(total_->text());
    transcriptTokens_->setText(QStringLiteral("стенограмма: ")
                               + formatTokens(state_.estimatedTranscriptTokens()));
    transcriptTokens_->setAccessibleName(transcriptTokens_->text());
    promptTokens_->setText(QStringLiteral("профиль обработки: ")
                           + formatTokens(state_.estimatedPromptTokens()));
    promptTokens_->setAccessibleName(promptTokens_->text());
    const std::optional<QString> warning = state_.estimateWarning();
    // Without a warning the label is emptied as well as hidden, so that it does not keep the text
    // of an earlier one.
    setLabelText(warning_, warning.value_or(QString()));
    warning_->setVisible(warning.has_value());
    // The main button: Стоп also while the request waits for its
    // connection. Pressed from the keyboard, it keeps the focus as it
    // changes its action, so the next press stops what the first started.
    if (state_.reportUnderWay()) {
        main_->setLabel(QStringLiteral("Стоп"));
        main_->setIconGlyph(Icon::stop);
        main_->setDestructive(true);
        // The same action object stands behind the stop button of the top bar, so both buttons are
        // enabled together and run the same command.
        main_->setAction(actions_.stop());
    } else {
        main_->setLabel(QStringLiteral("Сформировать отчёт"));
        main_->setIconGlyph(Icon::description);
        main_->setDestructive(false);
        main_->setAction(actions_.generate());
    }
}

// ---------------------------------------------------------------------------
// HiddenRail

HiddenRail::HiddenRail(QWidget *parent)
    : QAbstractButton(parent)
{
    setObjectName(QStringLiteral("parametersRail"));
    setFixedWidth(52);
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::TabFocus);
    setToolTip(QStringLiteral("Показать параметры обработки"));
    setAccessibleName(QStringLiteral("Показать параметры обработки"));
    // The word is painted sideways by paintEvent; the tool tip and the accessible name carry the
    // full wording.
    setText(QStringLiteral("Параметры"));
    // As the collapse button that it stands for.
    pressOnEnter(this);
}

void HiddenRail::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setBrush(underMouse() ? theme::surfaceLow() : theme::panelBackground());
    painter.setPen(QPen(theme::outlineFaint(), 1));
    painter.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 16, 16);
    paintIcon(painter, Icon::tune, QRectF((width() - 22) / 2.0, 16, 22, 22), theme::primary());
    painter.save();
    // Moves the origin to the middle of the rail at 52 down, under the icon that ends at 38, and
    // turns the axes a quarter to the left. The x axis then points up and the text reads from
    // bottom to top.
    painter.translate(width() / 2.0, 52);
    painter.rotate(-90);
    painter.setFont(theme::font(14, QFont::DemiBold));
    painter.setPen(theme::textMuted());
    const QFontMetrics metrics(painter.font());
    const int length = metrics.horizontalAdvance(text());
    // Negative x lies below the origin after the turn. Right alignment puts the end of the word at
    // the origin: with a length of 80 the box covers 52 to 136 from the top, and the last letter
    // stands nearest the icon.
    painter.drawText(QRectF(-length - 4, -metrics.height() / 2.0, length + 4, metrics.height()),
                     Qt::AlignVCenter | Qt::AlignRight, text());
    painter.restore();
    if (showsFocusRing(this))
        paintFocusRing(painter, QRectF(rect()).adjusted(2, 2, -2, -2), 14, theme::primary());
}

} // namespace nuv
