#include "ui/profile_editor_dialog.h"

#include "ui/app_theme.h"
#include "ui/profile_field.h"
#include "ui/ui_kit.h"

#include <QApplication>
#include <QCloseEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>

#include <algorithm>

namespace nuv {

namespace text = profile_editor_text;

namespace {

// The part of a card title worth laying out: the title bar shows one line,
// so a long wording is cut before it is elided, and its line breaks become
// blanks.
QString titleForDisplay(const QString &title)
{
    constexpr qsizetype kShown = 400;
    QString shown = title.size() > kShown ? title.left(kShown) : title;
    for (QChar &c : shown) {
        if (c == u'\n' || c == u'\r' || c == u'\t' || c == QChar::LineSeparator
            || c == QChar::ParagraphSeparator)
            c = u' ';
    }
    return shown;
}

// The "Добавить тему" strip inside a dashed rounded outline: a push button
// painted as the strip, so the keyboard and assistive technology take it
// for the button it is. Space and Enter press it.
class AddTopicStrip : public QPushButton {
public:
    explicit AddTopicStrip(std::function<void()> onTap, QWidget *parent = nullptr)
        : QPushButton(text::kAddTopic, parent)
    {
        setCursor(Qt::PointingHandCursor);
        setFocusPolicy(Qt::StrongFocus);
        setAutoDefault(false);
        setAccessibleName(text::kAddTopic);
        setFixedHeight(46);
        setAttribute(Qt::WA_Hover);
        connect(this, &QPushButton::clicked, this, std::move(onTap));
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        if (underMouse() || hasFocus()) {
            painter.setPen(Qt::NoPen);
            painter.setBrush(theme::withAlpha(theme::primary(), isDown() ? 0.14 : 0.07));
            painter.drawRoundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), 12, 12);
        }
        const QFont font = theme::font(14, QFont::DemiBold);
        const QFontMetrics metrics(font);
        const int iconSize = 20;
        const int gap = 8;
        const int total = iconSize + gap + metrics.horizontalAdvance(text::kAddTopic);
        const qreal left = (width() - total) / 2.0;
        paintIcon(painter, Icon::add, QRectF(left, (height() - iconSize) / 2.0, iconSize, iconSize),
                  theme::primary());
        painter.setFont(font);
        painter.setPen(theme::primary());
        painter.drawText(QRectF(left + iconSize + gap, 0, width(), height()),
                         Qt::AlignVCenter | Qt::AlignLeft, text::kAddTopic);
        if (showsFocusRing(this))
            paintFocusRing(painter, QRectF(rect()).adjusted(2, 2, -2, -2), 10, theme::primary());
    }
    void keyPressEvent(QKeyEvent *event) override
    {
        // Enter presses it too (a push button that is not the dialog's
        // default would leave Enter to the dialog).
        if ((event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) && !event->isAutoRepeat()) {
            click();
            return;
        }
        QPushButton::keyPressEvent(event);
    }
};

// A thin vertical line between the arrows and the bin.
QFrame *verticalSeparator(QWidget *parent)
{
    auto *line = new QFrame(parent);
    line->setFixedSize(1, 18);
    line->setStyleSheet(QStringLiteral("background: %1;").arg(theme::outlineFaint().name()));
    return line;
}

} // namespace

// ---------------------------------------------------------------------------
// TopicDraftCard

TopicDraftCard::TopicDraftCard(TopicDraftPtr draft, QWidget *parent)
    : QFrame(parent)
    , draft_(std::move(draft))
    , title_(new ElidedLabel(QString(), this))
    , up_(new TinyIconButton(Icon::arrowUpward, text::kMoveUp, this))
    , down_(new TinyIconButton(Icon::arrowDownward, text::kMoveDown, this))
    , delete_(new TinyIconButton(Icon::deleteOutline, text::kDeleteTopic, this))
    , wording_(new ProfileField(QString(), text::kWordingHint, 1, 2, this))
    , note_(new ProfileField(QString(), text::kNoteHint, 2, 8, this))
{
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(14, 10, 12, 14);
    layout->setSpacing(8);

    auto *titleRow = new QHBoxLayout;
    titleRow->setSpacing(2);
    title_->setFont(theme::font(14, QFont::Bold));
    title_->setColor(theme::text());
    title_->setAccessibleDescription(QStringLiteral("Заголовок темы"));
    titleRow->addWidget(title_, 1);
    titleRow->addSpacing(6);
    titleRow->addWidget(up_);
    titleRow->addWidget(down_);
    titleRow->addSpacing(4);
    titleRow->addWidget(verticalSeparator(this));
    titleRow->addSpacing(4);
    delete_->setIconColor(theme::destructive());
    delete_->setOnPressed([this] { emit deleteRequested(this); });
    titleRow->addWidget(delete_);
    layout->addLayout(titleRow);

    layout->addWidget(wording_);
    layout->addWidget(note_);

    // Texts first, then the signals, so filling the fields edits nothing.
    wording_->setText(draft_->name);
    note_->setText(draft_->note);
    connect(wording_, &ProfileField::textChanged, this, [this](const QString &text) {
        emit wordingEdited(this, text);
        updateTitle();
    });
    connect(note_, &ProfileField::textChanged, this,
            [this](const QString &text) { emit noteEdited(this, text); });
}

void TopicDraftCard::setPosition(int position, int count)
{
    const bool moved = position != position_;
    position_ = position;
    count_ = count;
    if (position > 0)
        up_->setOnPressed([this] { emit moveUpRequested(this); });
    else
        up_->setOnPressed({});
    if (position + 1 < count)
        down_->setOnPressed([this] { emit moveDownRequested(this); });
    else
        down_->setOnPressed({});
    if (moved)
        updateTitle();
}

QString TopicDraftCard::title() const
{
    return title_->text();
}

void TopicDraftCard::updateTitle()
{
    title_->setText(titleForDisplay(ProfileEditorState::cardTitle(position_, draft_->name)));
}

void TopicDraftCard::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(theme::outlineFaint(), 1));
    painter.setBrush(theme::surfaceLow());
    painter.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 14, 14);
}

// ---------------------------------------------------------------------------
// ProfileEditorDialog

ProfileEditorDialog::ProfileEditorDialog(ProfileEditorState &state, std::function<void(QWidget *)> openHelp,
                                         QWidget *parent)
    : QDialog(parent)
    , state_(state)
    , openHelp_(std::move(openHelp))
{
    setObjectName(QStringLiteral("profileEditorDialog"));
    setWindowTitle(state_.title());
    setAccessibleName(state_.title());
    setAutoFillBackground(true);
    QPalette colours = palette();
    colours.setColor(QPalette::Window, theme::panelBackground());
    setPalette(colours);

    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(24, 20, 24, 18);
    layout->setSpacing(14);

    header_ = new DialogHeader(state_.isNew() ? Icon::noteAdd : Icon::edit, state_.title(), this);
    help_ = new TinyIconButton(Icon::helpOutline, text::kHelp, header_);
    help_->setFixedSize(32, 32);
    help_->setIconSize(QSize(20, 20));
    help_->setOnPressed([this] {
        if (openHelp_)
            openHelp_(this);
    });
    if (auto *row = qobject_cast<QHBoxLayout *>(header_->layout()))
        row->insertWidget(row->count() - 1, help_, 0, Qt::AlignTop);
    connect(header_, &DialogHeader::closeRequested, this, &QDialog::reject);
    layout->addWidget(header_);

    // The scrolling body.
    scroll_ = new QScrollArea(this);
    // No stop of its own for Tab: the fields inside take the focus, and the
    // area scrolls them into view.
    scroll_->setFocusPolicy(Qt::NoFocus);
    scroll_->setWidgetResizable(true);
    scroll_->setFrameShape(QFrame::NoFrame);
    scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto *body = new QWidget;
    body->setObjectName(QStringLiteral("profileEditorBody"));
    body->setAutoFillBackground(false);
    auto *bodyLayout = new QVBoxLayout(body);
    bodyLayout->setContentsMargins(0, 0, 8, 4);
    bodyLayout->setSpacing(10);

    name_ = new ProfileField(text::kNameLabel, text::kNameHint, 1, 2, body);
    name_->setText(state_.name());
    connect(name_, &ProfileField::textChanged, this, [this](const QString &text) { state_.setName(text); });
    bodyLayout->addWidget(name_);
    bodyLayout->addSpacing(8);

    heading_ = new QLabel(body);
    heading_->setTextFormat(Qt::PlainText);
    heading_->setFont(theme::font(16, QFont::Bold));
    heading_->setAccessibleDescription(QStringLiteral("Число тем"));
    bodyLayout->addWidget(heading_);
    auto *order = new QLabel(text::kOrderLine, body);
    order->setTextFormat(Qt::PlainText);
    order->setWordWrap(true);
    order->setFont(theme::font(13));
    order->setStyleSheet(QStringLiteral("color: %1;").arg(theme::textMuted().name()));
    order->setAccessibleName(text::kOrderLine);
    bodyLayout->addWidget(order);

    column_ = new TopicCardColumn(
        scroll_, [this](const TopicDraftPtr &draft, QWidget *parent) { return makeCard(draft, parent); },
        body);
    bodyLayout->addWidget(column_);

    addStrip_ = new AddTopicStrip([this] { state_.addTopic(); }, body);
    bodyLayout->addWidget(new DashedBorder(addStrip_, theme::primary(), 12, body));
    bodyLayout->addStretch(1);
    scroll_->setWidget(body);
    // The body lies on the dialog's own ground.
    setScrollGround(scroll_, theme::panelBackground());
    layout->addWidget(scroll_, 1);

    error_ = new InlineStatus(this);
    error_->setObjectName(QStringLiteral("profileEditorError"));
    error_->hide();
    layout->addWidget(error_);

    auto *footer = new QHBoxLayout;
    footer->setSpacing(10);
    footer->addStretch(1);
    cancel_ = flatButton(text::kCancel, this, 44, 18);
    // The footer's own word: the operator means it, so it does not ask.
    connect(cancel_, &QPushButton::clicked, this, [this] { done(QDialog::Rejected); });
    footer->addWidget(cancel_);
    save_ = new ActionButton(text::kSave, Icon::save, false, 0, this);
    save_->setMinimumWidth(save_->sizeHint().width() + 8);
    save_->setOnPressed([this] { runSave(); });
    footer->addWidget(save_);
    layout->addLayout(footer);

    connect(&state_, &ProfileEditorState::listChanged, this, &ProfileEditorDialog::syncCards);
    connect(&state_, &ProfileEditorState::errorTextChanged, this, &ProfileEditorDialog::showError);
    syncCards();
    showError();
}

ProfileEditorDialog::~ProfileEditorDialog() = default;

QList<TopicDraftCard *> ProfileEditorDialog::cards() const
{
    return column_->liveCards();
}

TopicDraftCard *ProfileEditorDialog::cardAt(int index)
{
    column_->scrollToCard(index);
    return column_->cardAt(index);
}

void ProfileEditorDialog::placeOver(QWidget *window)
{
    if (window == nullptr)
        return;
    const QRect area = window->frameGeometry().isValid() ? window->geometry() : QRect();
    const int width = std::clamp(area.width() - 2 * kInset, 360, kMaxSize);
    const int height = std::clamp(area.height() - 2 * kInset, 360, kMaxSize);
    resize(width, height);
    move(area.center() - QPoint(width / 2, height / 2));
}

TopicDraftCard *ProfileEditorDialog::makeCard(const TopicDraftPtr &draft, QWidget *parent)
{
    auto *card = new TopicDraftCard(draft, parent);
    connect(card, &TopicDraftCard::moveUpRequested, this,
            [this](TopicDraftCard *c) { state_.moveUp(state_.indexOf(c->draft())); });
    connect(card, &TopicDraftCard::moveDownRequested, this,
            [this](TopicDraftCard *c) { state_.moveDown(state_.indexOf(c->draft())); });
    connect(card, &TopicDraftCard::deleteRequested, this, &ProfileEditorDialog::deleteCard);
    connect(card, &TopicDraftCard::wordingEdited, this,
            [this](TopicDraftCard *c, const QString &text) { state_.setTopicName(c->draft(), text); });
    connect(card, &TopicDraftCard::noteEdited, this,
            [this](TopicDraftCard *c, const QString &text) { state_.setTopicNote(c->draft(), text); });
    return card;
}

void ProfileEditorDialog::syncCards()
{
    const int count = state_.topicCount();
    const bool added = count == lastCount_ + 1 && lastCount_ > 0;
    lastCount_ = count;
    column_->setDrafts(state_.drafts());
    heading_->setText(state_.topicsHeading());
    heading_->setAccessibleName(heading_->text());

    // A card added by the operator comes into view with the caret in it.
    if (added && isVisible()) {
        const int last = count - 1;
        column_->scrollToCard(last);
        if (TopicDraftCard *card = column_->cardAt(last))
            card->wordingField()->editor()->setFocus(Qt::OtherFocusReason);
    }
}

// ---------------------------------------------------------------------------
// TopicCardColumn

TopicCardColumn::TopicCardColumn(QScrollArea *scroll, CardFactory makeCard, QWidget *parent)
    : QWidget(parent)
    , scroll_(scroll)
    , makeCard_(std::move(makeCard))
{
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    offsets_ = {0};
    const QFontMetrics metrics(theme::font(14));
    lineHeight_ = metrics.lineSpacing();
    charWidth_ = metrics.averageCharWidth();
    connect(scroll_->verticalScrollBar(), &QScrollBar::valueChanged, this, [this] { updateVisible(); });
    connect(scroll_->verticalScrollBar(), &QScrollBar::rangeChanged, this, [this] { updateVisible(); });
}

void TopicCardColumn::setDrafts(const QList<TopicDraftPtr> &drafts)
{
    drafts_ = drafts;
    indexOf_.clear();
    indexOf_.reserve(drafts_.size());
    for (int i = 0; i < drafts_.size(); ++i)
        indexOf_.insert(drafts_[i].get(), i);
    // Cards and heights of drafts that are gone.
    for (auto it = cards_.begin(); it != cards_.end();) {
        if (!indexOf_.contains(it.key())) {
            delete it.value().data();
            it = cards_.erase(it);
        } else {
            ++it;
        }
    }
    for (auto it = measured_.begin(); it != measured_.end();) {
        if (!indexOf_.contains(it.key()))
            it = measured_.erase(it);
        else
            ++it;
    }
    for (auto it = cards_.cbegin(); it != cards_.cend(); ++it) {
        if (it.value())
            it.value()->setPosition(indexOf_.value(it.key()), count());
    }
    recomputeOffsets();
    placeLiveCards();
    updateVisible();
}

TopicDraftCard *TopicCardColumn::liveCard(const TopicDraft *draft) const
{
    return cards_.value(draft).data();
}

QList<TopicDraftCard *> TopicCardColumn::liveCards() const
{
    QList<std::pair<int, TopicDraftCard *>> live;
    for (auto it = cards_.cbegin(); it != cards_.cend(); ++it) {
        if (it.value())
            live.append({indexOf_.value(it.key()), it.value().data()});
    }
    std::sort(live.begin(), live.end(), [](const auto &a, const auto &b) { return a.first < b.first; });
    QList<TopicDraftCard *> list;
    list.reserve(live.size());
    for (const auto &entry : live)
        list.append(entry.second);
    return list;
}

TopicDraftCard *TopicCardColumn::cardAt(int index)
{
    if (index < 0 || index >= count())
        return nullptr;
    if (TopicDraftCard *card = liveCard(drafts_[index].get()))
        return card;
    TopicDraftCard *card = makeLive(index);
    recomputeOffsets();
    placeLiveCards();
    return card;
}

void TopicCardColumn::scrollToCard(int index)
{
    if (index < 0 || index >= count() || scroll_->widget() == nullptr)
        return;
    const int y = mapTo(scroll_->widget(), QPoint(0, 0)).y() + offsets_[index];
    const int height = offsets_[index + 1] - offsets_[index];
    // The body takes the column's height now, so the scroll range covers it.
    QWidget *body = scroll_->widget();
    if (body->layout())
        body->layout()->activate();
    if (body->height() < body->sizeHint().height())
        body->resize(body->width(), body->sizeHint().height());
    scroll_->ensureVisible(0, y + height / 2, 0,
                           std::min(height / 2 + 40, scroll_->viewport()->height() / 2));
    updateVisible();
}

QSize TopicCardColumn::sizeHint() const
{
    return QSize(300, offsets_.last());
}

QSize TopicCardColumn::minimumSizeHint() const
{
    return QSize(200, offsets_.last());
}

bool TopicCardColumn::event(QEvent *event)
{
    // A card's size hint changed (a field grew or shrank).
    if (event->type() == QEvent::LayoutRequest) {
        measureLiveCards();
        return true;
    }
    return QWidget::event(event);
}

void TopicCardColumn::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    if (width() != measuredWidth_) {
        // Heights follow the width: measure again.
        measuredWidth_ = width();
        measured_.clear();
        estimated_.clear();
        recomputeOffsets();
    }
    placeLiveCards();
    updateVisible();
}

int TopicCardColumn::estimateHeight(const TopicDraft &draft) const
{
    const int textWidth = std::max(40, width() - 70);
    const int charWidth = std::max(1, charWidth_);
    // Visual lines of a text, counted only up to the field's largest size.
    const auto lines = [&](const QString &text, int least, int most) {
        int total = 0;
        qsizetype from = 0;
        while (total < most) {
            const qsizetype end = text.indexOf(u'\n', from);
            const qsizetype length = (end < 0 ? text.size() : end) - from;
            total += int(std::max<qsizetype>(1, (length * charWidth + textWidth - 1) / textWidth));
            if (end < 0)
                break;
            from = end + 1;
        }
        return std::clamp(total, least, most);
    };
    const int chrome = chrome_ > 0 ? chrome_ : 130;
    return chrome + (lines(draft.name, 1, 2) + lines(draft.note, 2, 8)) * lineHeight_;
}

int TopicCardColumn::heightOf(const TopicDraft *draft)
{
    if (const auto known = measured_.constFind(draft); known != measured_.cend())
        return *known;
    auto estimate = estimated_.find(draft);
    if (estimate == estimated_.end())
        estimate = estimated_.insert(draft, estimateHeight(*draft));
    return *estimate;
}

void TopicCardColumn::recomputeOffsets()
{
    offsets_.resize(drafts_.size() + 1);
    int y = 0;
    for (int i = 0; i < drafts_.size(); ++i) {
        offsets_[i] = y;
        y += heightOf(drafts_[i].get()) + kSpacing;
    }
    offsets_[drafts_.size()] = drafts_.isEmpty() ? 0 : y - kSpacing;
    if (height() != offsets_.last())
        setFixedHeight(offsets_.last());
}

void TopicCardColumn::placeLiveCards()
{
    for (auto it = cards_.cbegin(); it != cards_.cend(); ++it) {
        TopicDraftCard *card = it.value();
        if (card == nullptr)
            continue;
        const int index = indexOf_.value(it.key());
        const QRect place(0, offsets_[index], width(),
                          offsets_[index + 1] - offsets_[index] - (index + 1 < count() ? kSpacing : 0));
        if (card->geometry() != place)
            card->setGeometry(place);
    }
}

void TopicCardColumn::measureLiveCards()
{
    bool changed = false;
    for (auto it = cards_.cbegin(); it != cards_.cend(); ++it) {
        TopicDraftCard *card = it.value();
        if (card == nullptr)
            continue;
        const int height = card->sizeHint().height();
        if (chrome_ == 0 && card->wordingField()->editor()->width() > 0) {
            const int lineHeight = QFontMetrics(card->wordingField()->editor()->font()).lineSpacing();
            chrome_ = height
                      - (card->wordingField()->editor()->visibleLines()
                         + card->noteField()->editor()->visibleLines())
                            * lineHeight;
            estimated_.clear();
            changed = true;
        }
        int &known = measured_[it.key()];
        if (known != height) {
            known = height;
            changed = true;
        }
    }
    if (changed) {
        recomputeOffsets();
        placeLiveCards();
        updateVisible();
    }
}

TopicDraftCard *TopicCardColumn::makeLive(int index)
{
    const TopicDraftPtr &draft = drafts_[index];
    TopicDraftCard *card = makeCard_(draft, this);
    cards_.insert(draft.get(), card);
    card->setPosition(index, count());
    card->setGeometry(0, offsets_[index], width(), offsets_[index + 1] - offsets_[index] - kSpacing);
    card->show();
    card->layout()->activate();
    measured_.insert(draft.get(), card->sizeHint().height());
    return card;
}

void TopicCardColumn::updateVisible()
{
    if (updating_ || scroll_->widget() == nullptr || drafts_.isEmpty())
        return;
    updating_ = true;
    // The visible part of the column, with a viewport's height more above
    // and below it.
    const int viewportHeight = std::max(scroll_->viewport()->height(), 200);
    const int columnTop = mapTo(scroll_->widget(), QPoint(0, 0)).y();
    const int top = scroll_->verticalScrollBar()->value() - columnTop - viewportHeight;
    const int bottom = top + 3 * viewportHeight;
    const auto firstAfter = [this](int y) {
        return int(std::upper_bound(offsets_.cbegin(), offsets_.cend() - 1, y) - offsets_.cbegin());
    };
    const int first = std::max(0, firstAfter(top) - 1);
    const int last = std::min(count() - 1, std::max(first, firstAfter(bottom) - 1));
    bool made = false;
    for (int i = first; i <= last && i < count(); ++i) {
        if (!liveCard(drafts_[i].get())) {
            makeLive(i);
            made = true;
        }
    }
    evict(first, last);
    if (made) {
        recomputeOffsets();
        placeLiveCards();
    }
    updating_ = false;
}

void TopicCardColumn::evict(int firstVisible, int lastVisible)
{
    if (cards_.size() <= kMaxLiveCards)
        return;
    // The cards farthest from the visible ones go first; the one holding
    // the focus stays.
    QList<std::pair<int, const TopicDraft *>> far;
    for (auto it = cards_.cbegin(); it != cards_.cend(); ++it) {
        const int index = indexOf_.value(it.key());
        if (index >= firstVisible && index <= lastVisible)
            continue;
        if (it.value() && it.value()->isAncestorOf(window()->focusWidget()))
            continue;
        far.append({index < firstVisible ? firstVisible - index : index - lastVisible, it.key()});
    }
    std::sort(far.begin(), far.end(), [](const auto &a, const auto &b) { return a.first > b.first; });
    for (const auto &entry : far) {
        if (cards_.size() <= kMaxLiveCards)
            break;
        delete cards_.take(entry.second).data();
    }
}

void ProfileEditorDialog::showError()
{
    error_->showMessage(state_.errorText(), StatusKind::error);
}

void ProfileEditorDialog::reject()
{
    if (!state_.hasChanges()) {
        QDialog::reject();
        return;
    }
    if (askingToClose_)
        return;
    askingToClose_ = true;
    // Runs on by itself until the question is answered.
    askBeforeClosing(QPointer<ProfileEditorDialog>(this));
}

void ProfileEditorDialog::done(int result)
{
    finishing_ = true;
    QDialog::done(result);
    finishing_ = false;
}

void ProfileEditorDialog::closeEvent(QCloseEvent *event)
{
    // The window's own close (its title bar, Alt+F4) is a reject too.
    if (!finishing_ && isVisible() && state_.hasChanges()) {
        event->ignore();
        reject();
        return;
    }
    QDialog::closeEvent(event);
}

QCoro::Task<> ProfileEditorDialog::askBeforeClosing(QPointer<ProfileEditorDialog> dialog)
{
    const bool close =
        co_await confirmAction(dialog, text::kDiscardTitle, text::kDiscardText, text::kDiscardAction);
    if (!dialog)
        co_return;
    dialog->askingToClose_ = false;
    if (close)
        dialog->done(QDialog::Rejected);
}

void ProfileEditorDialog::runSave()
{
    if (state_.save())
        accept();
}

void ProfileEditorDialog::deleteCard(TopicDraftCard *card)
{
    if (card == nullptr)
        return;
    QPointer<ProfileEditorDialog> self(this);
    ConfirmAction confirm = [self](QString title, QString body, QString word) {
        return confirmAction(self, std::move(title), std::move(body), std::move(word));
    };
    // Runs on by itself; the state checks the draft again after the question.
    state_.deleteTopic(card->draft(), std::move(confirm));
}

} // namespace nuv
