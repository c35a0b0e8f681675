#include "ui/template_page_preview.h"

#include "base/unicode_text.h"
#include "editors/template_editor_state.h"
#include "ui/app_theme.h"
#include "ui/icons.h"
#include "ui/theme_colors.h"
#include "ui/ui_kit.h"

#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QScrollBar>

#include <algorithm>
#include <cmath>
#include <limits>

namespace nuv {
namespace {

constexpr int kUnsupportedPadding = 10;
constexpr int kNoticeIcon = 18;
constexpr int kCellPaddingX = 6;
constexpr int kCellPaddingY = 4;
constexpr int kEmptyTablePadding = 8;
constexpr int kButtonLeft = 8;
constexpr int kLabelLeft = 40;

const QString kUnsupportedNotice =
    QStringLiteral("Элемент отображается только в Word и не может быть выбран для подстановки.");

QFont bodyFont()
{
    return theme::font(14.5);
}

QFont cellFont()
{
    return theme::font(12);
}

QFont noticeFont()
{
    return theme::font(12.5);
}

QFont barFont()
{
    QFont font = theme::font(10.5, QFont::Bold);
    font.setLetterSpacing(QFont::AbsoluteSpacing, 0.4);
    return font;
}

int wrappedHeight(const QFontMetrics &metrics, const QString &text, int width)
{
    if (text.isEmpty())
        return metrics.height();
    return metrics.boundingRect(QRect(0, 0, std::max(width, 1), 1 << 24), Qt::TextWordWrap, text).height();
}

QColor mix(const QColor &from, const QColor &to, qreal t)
{
    t = std::clamp(t, 0.0, 1.0);
    return QColor::fromRgbF(float(from.redF() + (to.redF() - from.redF()) * t),
                            float(from.greenF() + (to.greenF() - from.greenF()) * t),
                            float(from.blueF() + (to.blueF() - from.blueF()) * t));
}

// The colour with almost all of its hue taken out: the greys of the page
// keep only a trace of the theme's warmth.
QColor greyOf(const QColor &colour)
{
    return QColor::fromHslF(std::max(0.0f, colour.hslHueF()), 0.06f, colour.lightnessF());
}

QString kindText(const DocxTemplateBlock &block)
{
    switch (block.kind) {
    case DocxBlockKind::table:
        return QStringLiteral("таблица: ") + block.text;
    case DocxBlockKind::unsupported:
        return kUnsupportedNotice;
    case DocxBlockKind::paragraph:
        break;
    }
    return trimmed(block.text).isEmpty() ? QStringLiteral("пустая строка") : block.text;
}

} // namespace

QColor templateAreaColor(TemplateArea area)
{
    return area == TemplateArea::results ? theme::primary() : theme::purple();
}

QColor templateAreaTint(TemplateArea area)
{
    const QColor container =
        area == TemplateArea::results ? theme::primaryContainer() : QColor::fromRgba(m3::purple::container);
    return mix(Qt::white, container, 0.7);
}

// ---------------------------------------------------------------------------
// Model

TemplatePageModel::TemplatePageModel(const TemplateEditorState &editor, QObject *parent)
    : QAbstractListModel(parent)
    , editor_(editor)
{
}

int TemplatePageModel::rowCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : editor_.blockCount();
}

QVariant TemplatePageModel::data(const QModelIndex &index, int role) const
{
    if (!index.isValid() || index.row() >= editor_.blockCount())
        return {};
    const DocxTemplateBlock &block = editor_.blocks().at(index.row());
    if (role == Qt::DisplayRole)
        return block.text;
    if (role == Qt::AccessibleTextRole) {
        QString text = QStringLiteral("Строка ") + QString::number(index.row() + 1) + QStringLiteral(": ")
                       + kindText(block);
        if (const auto tint = editor_.tintOf(index.row()))
            text += *tint == TemplateArea::results ? QStringLiteral(" (область «Результаты»)")
                                                   : QStringLiteral(" (область «Вопросы»)");
        return text;
    }
    return {};
}

// ---------------------------------------------------------------------------
// View

TemplatePageView::TemplatePageView(TemplateEditorState &editor, QWidget *parent)
    : QAbstractItemView(parent)
    , editor_(editor)
    , model_(editor)
{
    installRowViewAccessibility();
    setModel(&model_);
    setFocusPolicy(Qt::StrongFocus);
    setFrameShape(QFrame::NoFrame);
    setSelectionMode(QAbstractItemView::NoSelection);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    setMouseTracking(true);
    viewport()->setMouseTracking(true);
    viewport()->setAutoFillBackground(false);
    setAccessibleName(QStringLiteral("Документ"));
    setAccessibleDescription(QStringLiteral("Предпросмотр документа"));
    clock_.start();
    fadeTimer_.setInterval(16);
    connect(&fadeTimer_, &QTimer::timeout, this, [this] {
        const qint64 now = clock_.elapsed();
        for (auto it = fades_.begin(); it != fades_.end();)
            it = now - it->second.start >= kFadeMs ? fades_.erase(it) : std::next(it);
        if (fades_.empty())
            fadeTimer_.stop();
        viewport()->update();
    });
    reset();
}

TemplatePageView::~TemplatePageView() = default;

void TemplatePageView::reset()
{
    QAbstractItemView::reset();
    rows_.assign(size_t(editor_.blockCount()), Row{});
    for (int i = 0; i < int(rows_.size()); ++i) {
        const auto tint = editor_.tintOf(i);
        rows_[size_t(i)].tint = tint ? qint8(*tint) : qint8(-1);
    }
    fades_.clear();
    layoutWidth_ = -1;
    measuredCount_ = 0;
    refresh();
}

int TemplatePageView::verticalOffset() const
{
    return verticalScrollBar()->value();
}

int TemplatePageView::inset(int row) const
{
    return editor_.blocks().at(row).kind == DocxBlockKind::table ? kTableInset : kParagraphInset;
}

int TemplatePageView::totalHeight(const Row &row, int index) const
{
    return (row.above + row.below) * kBarHeight + 2 * inset(index) + row.content;
}

int TemplatePageView::contentWidth() const
{
    return std::max(80, viewport()->width() - 2 * kSideInset);
}

int TemplatePageView::tableHeight(int row, int width) const
{
    const DocxTemplateBlock &block = editor_.blocks().at(row);
    const QFontMetrics metrics(cellFont());
    if (block.rows.isEmpty()) {
        const QString text = block.text.isEmpty() ? QStringLiteral("Таблица") : block.text;
        return wrappedHeight(metrics, text, width - 2 * kEmptyTablePadding) + 2 * kEmptyTablePadding;
    }
    qsizetype columns = 1;
    for (const QStringList &cells : block.rows)
        columns = std::max(columns, cells.size());
    const int columnWidth = width / int(columns);
    int height = 1;
    for (const QStringList &cells : block.rows) {
        int tallest = metrics.height();
        for (const QString &cell : cells)
            tallest = std::max(tallest, wrappedHeight(metrics, cell, columnWidth - 2 * kCellPaddingX));
        height += tallest + 2 * kCellPaddingY;
    }
    return height;
}

int TemplatePageView::measureContent(int row, int width) const
{
    const DocxTemplateBlock &block = editor_.blocks().at(row);
    switch (block.kind) {
    case DocxBlockKind::unsupported:
        return std::max(kNoticeIcon, wrappedHeight(QFontMetrics(noticeFont()), kUnsupportedNotice,
                                                   width - 3 * kUnsupportedPadding - kNoticeIcon))
               + 2 * kUnsupportedPadding;
    case DocxBlockKind::table:
        return tableHeight(row, width);
    case DocxBlockKind::paragraph:
        break;
    }
    if (trimmed(block.text).isEmpty())
        return kEmptyLineHeight;
    return wrappedHeight(QFontMetrics(bodyFont()), block.text, width);
}

int TemplatePageView::estimateContent(int row, int width, const QFontMetrics &body,
                                      const QFontMetrics &cell) const
{
    const DocxTemplateBlock &block = editor_.blocks().at(row);
    switch (block.kind) {
    case DocxBlockKind::unsupported:
        return 2 * kUnsupportedPadding + 2 * cell.lineSpacing();
    case DocxBlockKind::table:
        return block.rows.isEmpty() ? cell.lineSpacing() + 2 * kEmptyTablePadding
                                    : int(block.rows.size()) * (cell.lineSpacing() + 2 * kCellPaddingY) + 1;
    case DocxBlockKind::paragraph:
        break;
    }
    if (block.text.isEmpty() || trimmed(block.text).isEmpty())
        return kEmptyLineHeight;
    const double perLine = std::max(1.0, double(width) / std::max(1, body.averageCharWidth()));
    const int lines = std::max(1, int(std::ceil(double(block.text.size()) * 1.05 / perLine)));
    return lines * body.lineSpacing();
}

void TemplatePageView::rebuildOffsets()
{
    offsets_.assign(rows_.size(), [this](size_t i) { return totalHeight(rows_[i], int(i)); });
}

void TemplatePageView::setRowHeight(int row, int height)
{
    const qint64 delta = height - rowHeight(row);
    if (delta != 0)
        offsets_.add(row, delta);
}

int TemplatePageView::rowHeight(int row) const
{
    if (row < 0 || row >= int(rows_.size()))
        return 0;
    // The tree holds prefix sums; a single height is the difference of two.
    return int(rowTop(row + 1) - rowTop(row));
}

qint64 TemplatePageView::rowTop(int row) const
{
    return kPageMargin + offsets_.top(row);
}

qint64 TemplatePageView::contentHeight() const
{
    return rowTop(int(rows_.size())) + kPageMargin;
}

bool TemplatePageView::isMeasured(int row) const
{
    return row >= 0 && row < int(rows_.size()) && rows_[size_t(row)].measured;
}

int TemplatePageView::rowAtOffset(qint64 y) const
{
    // The last row whose top is at or above y (content coordinates).
    return offsets_.rowAt(y - kPageMargin);
}

void TemplatePageView::estimateAll()
{
    const int width = contentWidth();
    const QFontMetrics body(bodyFont());
    const QFontMetrics cell(cellFont());
    for (size_t i = 0; i < rows_.size(); ++i) {
        rows_[i].content = estimateContent(int(i), width, body, cell);
        rows_[i].measured = false;
    }
    measuredCount_ = 0;
    layoutWidth_ = viewport()->width();
    rebuildOffsets();
}

void TemplatePageView::updateScrollRange()
{
    const qint64 range = std::max<qint64>(0, contentHeight() - viewport()->height());
    QScrollBar *bar = verticalScrollBar();
    bar->setRange(0, int(std::min<qint64>(range, std::numeric_limits<int>::max())));
    bar->setPageStep(viewport()->height());
    bar->setSingleStep(48);
}

void TemplatePageView::measureAround()
{
    if (rows_.empty() || adjusting_ || layoutWidth_ < 0)
        return;
    adjusting_ = true;
    const int width = contentWidth();
    const qint64 scroll = verticalScrollBar()->value();
    const qint64 reach = std::max(200, viewport()->height());
    const int anchor = rowAtOffset(scroll);
    const qint64 shift = scroll - rowTop(anchor);
    const auto measure = [&](int row) {
        Row &entry = rows_[size_t(row)];
        if (entry.measured)
            return;
        entry.content = measureContent(row, width);
        entry.measured = true;
        ++measuredCount_;
        setRowHeight(row, totalHeight(entry, row));
    };
    for (int row = anchor; row < int(rows_.size()) && rowTop(row) < scroll + 2 * reach; ++row)
        measure(row);
    for (int row = anchor - 1; row >= 0 && rowTop(row + 1) > scroll - reach; --row)
        measure(row);
    updateScrollRange();
    const qint64 wanted = rowTop(anchor) + shift;
    if (wanted != scroll && scroll > 0)
        verticalScrollBar()->setValue(int(std::clamp<qint64>(wanted, 0, verticalScrollBar()->maximum())));
    adjusting_ = false;
}

void TemplatePageView::refresh()
{
    if (rows_.size() != size_t(editor_.blockCount())) {
        reset();
        return;
    }
    // Bars: only the rows at the areas' ends carry any.
    const qint64 scroll = verticalScrollBar()->value();
    const int anchor = rows_.empty() ? -1 : rowAtOffset(scroll);
    const qint64 shift = anchor < 0 ? 0 : scroll - rowTop(anchor);
    const auto setBars = [&](int row, int above, int below) {
        if (row < 0 || row >= int(rows_.size()))
            return;
        Row &entry = rows_[size_t(row)];
        if (entry.above == above && entry.below == below)
            return;
        entry.above = quint8(above);
        entry.below = quint8(below);
        if (layoutWidth_ >= 0)
            setRowHeight(row, totalHeight(entry, row));
    };
    std::vector<int> marked;
    for (const std::optional<int> &edge :
         {editor_.resultsStart(), editor_.resultsEnd(), editor_.questionsStart(), editor_.questionsEnd()}) {
        if (edge)
            marked.push_back(*edge);
    }
    for (size_t i = 0; i < rows_.size(); ++i) {
        if ((rows_[i].above || rows_[i].below)
            && std::find(marked.begin(), marked.end(), int(i)) == marked.end())
            setBars(int(i), 0, 0);
    }
    for (int row : marked)
        setBars(row, int(editor_.markersAbove(row).size()), int(editor_.markersBelow(row).size()));

    // Tints, fading from what shows now.
    const qint64 now = clock_.elapsed();
    for (size_t i = 0; i < rows_.size(); ++i) {
        const auto tint = editor_.tintOf(int(i));
        const qint8 value = tint ? qint8(*tint) : qint8(-1);
        if (value == rows_[i].tint)
            continue;
        fades_[int(i)] = Fade{backgroundOf(int(i)), now};
        rows_[i].tint = value;
    }
    if (!fades_.empty() && !fadeTimer_.isActive())
        fadeTimer_.start();

    if (layoutWidth_ >= 0) {
        updateScrollRange();
        if (anchor >= 0) {
            const qint64 wanted = rowTop(anchor) + shift;
            if (wanted != scroll) {
                adjusting_ = true;
                verticalScrollBar()->setValue(
                    int(std::clamp<qint64>(wanted, 0, verticalScrollBar()->maximum())));
                adjusting_ = false;
            }
        }
        measureAround();
    }
    if (hovered_ >= 0 && !editor_.isTappable(hovered_))
        hovered_ = -1;
    placeResetButtons();
    viewport()->update();
}

QColor TemplatePageView::tintColor(qint8 tint) const
{
    return tint < 0 ? QColor(Qt::white) : templateAreaTint(TemplateArea(tint));
}

QColor TemplatePageView::backgroundOf(int row) const
{
    if (row < 0 || row >= int(rows_.size()))
        return Qt::white;
    const QColor target = tintColor(rows_[size_t(row)].tint);
    const auto fade = fades_.find(row);
    if (fade == fades_.end())
        return target;
    return mix(fade->second.from, target, qreal(clock_.elapsed() - fade->second.start) / kFadeMs);
}

void TemplatePageView::updateGeometries()
{
    if (layoutWidth_ >= 0)
        updateScrollRange();
    QAbstractItemView::updateGeometries();
}

void TemplatePageView::resizeEvent(QResizeEvent *event)
{
    QAbstractItemView::resizeEvent(event);
    if (viewport()->width() <= 0)
        return;
    if (viewport()->width() != layoutWidth_) {
        const bool first = layoutWidth_ < 0;
        const int anchor = first || rows_.empty() ? 0 : rowAtOffset(verticalScrollBar()->value());
        estimateAll();
        updateScrollRange();
        if (!first && !rows_.empty()) {
            adjusting_ = true;
            verticalScrollBar()->setValue(
                int(std::min<qint64>(rowTop(anchor) - kPageMargin, verticalScrollBar()->maximum())));
            adjusting_ = false;
        }
    } else {
        updateScrollRange();
    }
    measureAround();
    placeResetButtons();
}

void TemplatePageView::scrollContentsBy(int, int)
{
    if (!adjusting_)
        measureAround();
    placeResetButtons();
    viewport()->update();
}

QRect TemplatePageView::visualRect(const QModelIndex &index) const
{
    if (!index.isValid() || index.row() >= int(rows_.size()))
        return {};
    const int row = index.row();
    const Row &entry = rows_[size_t(row)];
    const qint64 top = rowTop(row) - verticalOffset() + entry.above * kBarHeight;
    return QRect(0, int(top), viewport()->width(), 2 * inset(row) + entry.content);
}

QModelIndex TemplatePageView::indexAt(const QPoint &point) const
{
    if (rows_.empty())
        return {};
    const int row = rowAtOffset(point.y() + verticalOffset());
    const QModelIndex index = model_.index(row, 0);
    return visualRect(index).contains(point) ? index : QModelIndex();
}

void TemplatePageView::scrollTo(const QModelIndex &index, ScrollHint hint)
{
    if (!index.isValid() || index.row() >= int(rows_.size()))
        return;
    const int row = index.row();
    const qint64 top = rowTop(row);
    const int height = rowHeight(row);
    const qint64 scroll = verticalOffset();
    const int view = viewport()->height();
    qint64 wanted = scroll;
    if (hint == PositionAtTop || (hint == EnsureVisible && top < scroll))
        wanted = top - kPageMargin / 2;
    else if (hint == PositionAtCenter)
        wanted = top - (view - height) / 2;
    else if (hint == PositionAtBottom || (hint == EnsureVisible && top + height > scroll + view))
        wanted = top + height - view + kPageMargin / 2;
    verticalScrollBar()->setValue(int(std::clamp<qint64>(wanted, 0, verticalScrollBar()->maximum())));
    // Measuring may have moved the row: bring it where it was meant to be.
    if (rowTop(row) != top && hint != EnsureVisible)
        verticalScrollBar()->setValue(
            int(std::clamp<qint64>(wanted + rowTop(row) - top, 0, verticalScrollBar()->maximum())));
}

QList<TinyIconButton *> TemplatePageView::resetButtons() const
{
    QList<TinyIconButton *> visible;
    for (const QPointer<TinyIconButton> &button : buttons_) {
        if (button && !button->isHidden())
            visible << button;
    }
    return visible;
}

QList<QWidget *> TemplatePageView::rowControls() const
{
    QList<QWidget *> controls;
    for (TinyIconButton *button : resetButtons())
        controls << button;
    return controls;
}

template <typename Visit> void TemplatePageView::forEachVisibleRow(Visit visit) const
{
    if (rows_.empty() || layoutWidth_ < 0)
        return;
    const qint64 scroll = verticalOffset();
    const int view = viewport()->height();
    for (int row = rowAtOffset(scroll); row < int(rows_.size()); ++row) {
        const qint64 top = rowTop(row) - scroll;
        if (top >= view)
            break;
        visit(row, int(top));
    }
}

void TemplatePageView::placeResetButtons()
{
    size_t used = 0;
    // The buttons are the view's own children (see rowControls), laid over
    // the viewport, and follow the view in the order of Tab from top to
    // bottom.
    const QPoint origin = viewport()->geometry().topLeft();
    QWidget *previous = this;
    const auto place = [&](const TemplateAreaMarker &marker, int top) {
        if (used == buttons_.size()) {
            auto *button = new TinyIconButton(Icon::close, QStringLiteral("Сбросить область"), this);
            button->setIconColor(Qt::white);
            // On the bar's colour, which the primary colour would not stand out on.
            button->setFocusRingColor(Qt::white);
            buttons_.emplace_back(button);
        }
        TinyIconButton *button = buttons_[used++];
        const TemplateArea area = marker.area;
        button->setObjectName(area == TemplateArea::results ? QStringLiteral("resetResults")
                                                            : QStringLiteral("resetQuestions"));
        button->setAccessibleDescription(marker.label);
        button->setOnPressed([this, button, area] {
            // The buttons are handed round anew after the reset: the one
            // with the focus could stand for the other area then, or go.
            // The keyboard goes back to the page.
            if (button->hasFocus())
                setFocus(Qt::OtherFocusReason);
            editor_.resetArea(area);
        });
        button->move(origin + QPoint(kButtonLeft, top + (kBarHeight - button->height()) / 2));
        button->show();
        if (previous->nextInFocusChain() != button)
            QWidget::setTabOrder(previous, button);
        previous = button;
    };
    forEachVisibleRow([&](int row, int top) {
        const Row &entry = rows_[size_t(row)];
        if (!entry.above && !entry.below)
            return;
        int y = top;
        for (const TemplateAreaMarker &marker : editor_.markersAbove(row)) {
            place(marker, y);
            y += kBarHeight;
        }
        y += 2 * inset(row) + entry.content;
        for (const TemplateAreaMarker &marker : editor_.markersBelow(row)) {
            place(marker, y);
            y += kBarHeight;
        }
    });
    for (size_t i = used; i < buttons_.size(); ++i)
        buttons_[i]->hide();
}

void TemplatePageView::paintEvent(QPaintEvent *)
{
    QPainter painter(viewport());
    painter.setRenderHint(QPainter::Antialiasing);
    painter.fillRect(viewport()->rect(), Qt::white);
    forEachVisibleRow([&](int row, int top) { paintRow(painter, row, top); });
    if (!painted_) {
        painted_ = true;
        emit firstPainted();
    }
}

void TemplatePageView::paintRow(QPainter &painter, int row, int top) const
{
    const int width = viewport()->width();
    const Row &entry = rows_[size_t(row)];
    const auto bar = [&](const TemplateAreaMarker &marker, int y) {
        painter.fillRect(QRect(0, y, width, kBarHeight), templateAreaColor(marker.area));
        painter.setFont(barFont());
        painter.setPen(Qt::white);
        painter.drawText(QRect(kLabelLeft, y, width - kLabelLeft - 12, kBarHeight),
                         Qt::AlignVCenter | Qt::AlignLeft | Qt::TextSingleLine, marker.label);
    };
    int y = top;
    for (const TemplateAreaMarker &marker : editor_.markersAbove(row)) {
        bar(marker, y);
        y += kBarHeight;
    }
    const int gap = inset(row);
    const QRect box(0, y, width, 2 * gap + entry.content);
    const QColor background = backgroundOf(row);
    if (background != QColor(Qt::white))
        painter.fillRect(box, background);
    // The hint that a block can be marked follows the pointer; the block
    // the keyboard is on has a stronger ring while the keyboard is in use.
    const QRectF hintBox = QRectF(box.adjusted(kSideInset - 10, 1, -(kSideInset - 10), -1));
    if (keyboardRow() == row) {
        paintFocusRing(painter, hintBox, 7, theme::primary());
    } else if (row == hovered_) {
        painter.setPen(QPen(theme::withAlpha(theme::primary(), 0.35), 1));
        painter.setBrush(Qt::NoBrush);
        painter.drawRoundedRect(hintBox.adjusted(0.5, 0.5, -0.5, -0.5), 6, 6);
    }
    paintContent(painter, row, QRect(kSideInset, y + gap, width - 2 * kSideInset, entry.content));
    y += box.height();
    for (const TemplateAreaMarker &marker : editor_.markersBelow(row)) {
        bar(marker, y);
        y += kBarHeight;
    }
}

void TemplatePageView::paintContent(QPainter &painter, int row, const QRect &box) const
{
    const DocxTemplateBlock &block = editor_.blocks().at(row);
    switch (block.kind) {
    case DocxBlockKind::unsupported: {
        painter.setPen(QPen(greyOf(theme::outlineFaint()), 1));
        painter.setBrush(greyOf(theme::surfaceLow()));
        painter.drawRoundedRect(QRectF(box).adjusted(0.5, 0.5, -0.5, -0.5), 8, 8);
        const QRect icon(box.left() + kUnsupportedPadding, box.top() + kUnsupportedPadding, kNoticeIcon,
                         kNoticeIcon);
        paintIcon(painter, Icon::warningAmber, icon, theme::textFaint());
        painter.setFont(noticeFont());
        painter.setPen(theme::textMuted());
        painter.drawText(box.adjusted(2 * kUnsupportedPadding + kNoticeIcon, kUnsupportedPadding,
                                      -kUnsupportedPadding, -kUnsupportedPadding),
                         Qt::TextWordWrap | Qt::AlignLeft | Qt::AlignTop, kUnsupportedNotice);
        return;
    }
    case DocxBlockKind::table:
        paintTable(painter, row, box);
        return;
    case DocxBlockKind::paragraph:
        break;
    }
    if (trimmed(block.text).isEmpty())
        return;
    painter.setFont(bodyFont());
    painter.setPen(theme::text());
    painter.drawText(box, Qt::TextWordWrap | Qt::AlignLeft | Qt::AlignTop, block.text);
}

void TemplatePageView::paintTable(QPainter &painter, int row, const QRect &box) const
{
    const DocxTemplateBlock &block = editor_.blocks().at(row);
    const QFont font = cellFont();
    const QFontMetrics metrics(font);
    painter.setFont(font);
    const QPen border(theme::outline(), 1);
    if (block.rows.isEmpty()) {
        painter.setPen(border);
        painter.setBrush(Qt::NoBrush);
        painter.drawRect(QRectF(box).adjusted(0.5, 0.5, -0.5, -0.5));
        painter.setPen(theme::textMuted());
        painter.drawText(
            box.adjusted(kEmptyTablePadding, kEmptyTablePadding, -kEmptyTablePadding, -kEmptyTablePadding),
            Qt::TextWordWrap | Qt::AlignLeft | Qt::AlignTop,
            block.text.isEmpty() ? QStringLiteral("Таблица") : block.text);
        return;
    }
    qsizetype columns = 1;
    for (const QStringList &cells : block.rows)
        columns = std::max(columns, cells.size());
    const int columnWidth = box.width() / int(columns);
    int y = box.top();
    for (const QStringList &cells : block.rows) {
        int tallest = metrics.height();
        for (const QString &cell : cells)
            tallest = std::max(tallest, wrappedHeight(metrics, cell, columnWidth - 2 * kCellPaddingX));
        const int height = tallest + 2 * kCellPaddingY;
        for (int column = 0; column < int(columns); ++column) {
            const int left = box.left() + column * columnWidth;
            const int right = column + 1 == int(columns) ? box.right() + 1 : left + columnWidth;
            const QRect cell(left, y, right - left, height);
            painter.setPen(border);
            painter.setBrush(Qt::NoBrush);
            painter.drawRect(QRectF(cell).adjusted(0.5, 0.5, -0.5, 0.5));
            if (column < cells.size()) {
                painter.setPen(theme::text());
                painter.drawText(cell.adjusted(kCellPaddingX, kCellPaddingY, -kCellPaddingX, -kCellPaddingY),
                                 Qt::TextWordWrap | Qt::AlignLeft | Qt::AlignTop, cells.at(column));
            }
        }
        y += height;
    }
}

void TemplatePageView::mouseMoveEvent(QMouseEvent *event)
{
    const QModelIndex index = indexAt(event->position().toPoint());
    const int row = index.isValid() && editor_.isTappable(index.row()) ? index.row() : -1;
    if (row != hovered_) {
        hovered_ = row;
        viewport()->setCursor(row >= 0 ? Qt::PointingHandCursor : Qt::ArrowCursor);
        viewport()->update();
    }
}

void TemplatePageView::mousePressEvent(QMouseEvent *event)
{
    setFocus(Qt::MouseFocusReason);
    const QModelIndex index = indexAt(event->position().toPoint());
    pressed_ = event->button() == Qt::LeftButton && index.isValid() ? index.row() : -1;
    // The keyboard goes on from the block last tapped.
    if (pressed_ >= 0)
        selectionModel()->setCurrentIndex(index, QItemSelectionModel::NoUpdate);
}

void TemplatePageView::mouseReleaseEvent(QMouseEvent *event)
{
    const QModelIndex index = indexAt(event->position().toPoint());
    const int row = index.isValid() ? index.row() : -1;
    if (event->button() == Qt::LeftButton && row >= 0 && row == pressed_ && editor_.isTappable(row))
        editor_.clickLine(row);
    pressed_ = -1;
}

bool TemplatePageView::rowPressable(int row) const
{
    return row >= 0 && row < int(rows_.size()) && editor_.isTappable(row);
}

void TemplatePageView::pressRow(int row)
{
    if (rowPressable(row))
        editor_.clickLine(row);
}

int TemplatePageView::keyboardRow() const
{
    if (!showsFocusRing(this))
        return -1;
    const QModelIndex current = currentIndex();
    return current.isValid() ? current.row() : -1;
}

QModelIndex TemplatePageView::moveCursor(CursorAction action, Qt::KeyboardModifiers)
{
    const int count = int(rows_.size());
    if (count == 0)
        return {};
    const QModelIndex current = currentIndex();
    if (!current.isValid()) {
        // The keyboard starts on the first block in sight.
        const int first = layoutWidth_ < 0 ? 0 : rowAtOffset(verticalOffset());
        return model_.index(std::clamp(first, 0, count - 1), 0);
    }
    int row = current.row();
    const int page = std::max(1, viewport()->height() - kBarHeight);
    switch (action) {
    case MoveUp:
    case MovePrevious:
        --row;
        break;
    case MoveDown:
    case MoveNext:
        ++row;
        break;
    case MoveHome:
        row = 0;
        break;
    case MoveEnd:
        row = count - 1;
        break;
    case MovePageUp:
        row = layoutWidth_ < 0 ? row - 1 : std::min(row - 1, rowAtOffset(rowTop(row) - page));
        break;
    case MovePageDown:
        row = layoutWidth_ < 0 ? row + 1 : std::max(row + 1, rowAtOffset(rowTop(row) + page));
        break;
    case MoveLeft:
    case MoveRight:
        break;
    }
    return model_.index(std::clamp(row, 0, count - 1), 0);
}

void TemplatePageView::keyPressEvent(QKeyEvent *event)
{
    const bool plain = (event->modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier;
    switch (event->key()) {
    case Qt::Key_Space:
    case Qt::Key_Return:
    case Qt::Key_Enter:
    case Qt::Key_Select:
        if (plain && !hasFocus()) {
            // A key that one of the reset buttons over the page passed on:
            // it is not the page's to mark a line with.
            event->ignore();
            return;
        }
        if (plain) {
            // Marks like a tap; the key is used up either way, so Enter
            // does not reach the dialog.
            const QModelIndex current = currentIndex();
            if (current.isValid())
                pressRow(current.row());
            event->accept();
            return;
        }
        break;
    default:
        break;
    }
    QAbstractItemView::keyPressEvent(event);
}

void TemplatePageView::currentChanged(const QModelIndex &current, const QModelIndex &previous)
{
    QAbstractItemView::currentChanged(current, previous);
    viewport()->update();
    notifyCurrentRow(this, current.isValid() ? current.row() : -1);
}

void TemplatePageView::leaveEvent(QEvent *event)
{
    QAbstractItemView::leaveEvent(event);
    if (hovered_ >= 0) {
        hovered_ = -1;
        viewport()->update();
    }
}

// ---------------------------------------------------------------------------
// Page panel

TemplatePagePreview::TemplatePagePreview(TemplateEditorState &editor, QWidget *parent)
    : QWidget(parent)
    , view_(new TemplatePageView(editor, this))
{
    setObjectName(QStringLiteral("templatePagePreview"));
    setMinimumHeight(200);
}

QRect TemplatePagePreview::sheetRect() const
{
    const int margin = 14;
    const int width = std::min(kSheetMaxWidth, this->width() - 2 * margin);
    return QRect((this->width() - width) / 2, margin, width, height() - 2 * margin);
}

void TemplatePagePreview::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    view_->setGeometry(sheetRect().adjusted(1, 1, -1, -1));
}

void TemplatePagePreview::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath ground;
    ground.addRoundedRect(QRectF(rect()), 14, 14);
    painter.fillPath(ground, greyOf(theme::surfaceHigh()));
    const QRect sheet = sheetRect();
    for (int i = 1; i <= 4; ++i) {
        painter.setPen(Qt::NoPen);
        painter.setBrush(QColor(0, 0, 0, 10 - 2 * i));
        painter.drawRect(sheet.adjusted(-i + 1, -i + 2, i - 1, i));
    }
    painter.setBrush(Qt::white);
    painter.setPen(QPen(theme::outlineFaint(), 1));
    painter.drawRect(QRectF(sheet).adjusted(0.5, 0.5, -0.5, -0.5));
}

} // namespace nuv
