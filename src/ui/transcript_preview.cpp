/*
 * Shows the loaded transcripts as one scrolling list of file separators, speaker headers,
 * utterance tiles and a strip for adding files. The model flattens the shared screen state into
 * light rows, the delegate sizes and paints them with a cache of laid-out texts, and the view
 * keeps a height per row, estimated first and measured near the viewport. The outer widget
 * switches between an empty page, a reading page and the list, and turns requests of the state
 * into scrolling. After the state changes, refresh() must run so that the model's revision catches
 * up; until then the scroll position is not reported back as the current file.
 */
#include "ui/transcript_preview.h"

#include "base/path_rules.h"
#include "base/unicode_text.h"
#include "ui/app_theme.h"
#include "ui/icons.h"
#include "ui/ui_kit.h"
#include "workspace/postprocessing_screen_state.h"
#include "workspace/workspace_text.h"

#include <QEasingCurve>
#include <QFocusEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QStackedLayout>
#include <QTextLayout>
#include <QTimer>
#include <QVBoxLayout>
#include <QVariantAnimation>

#include <cmath>
#include <memory>
#include <optional>
#include <unordered_map>

namespace nuv {

namespace {

// Geometry of the rows.
constexpr int kTileGap = 6; // below each tile
// The least height of the tile itself, without the gap below it. One line needs ceil(20.25) + 2 *
// 13 = 47, so it is raised to 50 and the row takes 56; two lines need 41 + 26 = 67 and the row
// takes 73.
constexpr int kTileMinHeight = 50;
constexpr int kTilePadX = 14;
constexpr int kTilePadY = 13;
constexpr int kStripe = 6;
constexpr int kTileRadius = 10;
constexpr qreal kTextSize = 15;
// A fixed line pitch of 20.25 that estimate() and layoutTileText() share. If they used different
// values, estimated heights would be off for every tile and the list would shift more while it is
// measured.
constexpr qreal kLineHeight = kTextSize * 1.35;
constexpr int kSeparatorHeight = 34;
constexpr int kSeparatorSpace = 16; // above a separator that follows another file
constexpr int kHeaderHeight = 28;
constexpr int kHeaderSpace = 8; // above a header inside a file
constexpr int kStripHeight = 48;
constexpr int kStripSpace = 10;
constexpr int kSideMargin = 4;

// The label is compared as it stands, so callers pass it trimmed; "1" with a space beside it would
// get the second colour. Every determined speaker other than "1" shares that second colour.
QColor speakerColor(bool undetermined, const QString &label)
{
    if (undetermined)
        return theme::speakerGrey();
    return label == u"1" ? theme::teal() : theme::purple();
}

// Both fonts are built on first use and kept for the whole run, so the reference stays valid.
// Measuring and painting must take the same font, or the text would wrap differently from the
// height given to its row.
const QFont &tileFont(bool unclear)
{
    static const QFont normal = theme::font(kTextSize, QFont::Medium);
    static const QFont italic = [] {
        QFont font = theme::font(kTextSize, QFont::Medium);
        font.setItalic(true);
        return font;
    }();
    return unclear ? italic : normal;
}

// A half-open range of UTF-16 offsets, so its length is end - start.
struct Hit {
    qsizetype start;
    qsizetype end;
};

// The hits of the query in the text, found left to right without overlap
// in the lower-cased text; offsets are clamped to the text itself.
QList<Hit> hitsIn(const QString &text, const QString &lowerQuery)
{
    QList<Hit> hits;
    // An empty query would be found at every position without moving the search start on, and the
    // loop below would not end.
    if (lowerQuery.isEmpty())
        return hits;
    const QString lower = toLowerFull(text);
    qsizetype from = 0;
    while (true) {
        const qsizetype at = lower.indexOf(lowerQuery, from);
        if (at < 0)
            break;
        const qsizetype end = at + lowerQuery.size();
        // Lower-casing may change the length of a text. If a text of 5 units grew to 6 and the hit
        // lay at 5 to 6, it would be clamped to 5 to 5; layoutTileText() skips such an empty
        // range.
        hits.append({std::min(at, text.size()), std::min(end, text.size())});
        // The search goes on behind the hit, so "aa" in "aaaa" gives 0 to 2 and 2 to 4, not the
        // hit at 1.
        from = end;
    }
    return hits;
}

// The laid-out text of a tile and its height.
struct TileText {
    // Owned here, which makes a TileText movable but not copyable; the cache therefore moves its
    // entries in and hands out references.
    std::unique_ptr<QTextLayout> layout;
    qreal height = 0;
};

// Lays out one utterance with its hits marked. The width is that of the text alone, as
// tileTextWidth() gives it, and the height returned is the number of lines times kLineHeight,
// without the padding of the tile.
TileText layoutTileText(const TranscriptSegment &segment, const QString &lowerQuery,
                        std::optional<TranscriptTextMatch> active, int width)
{
    TileText result;
    const bool unclear = segment.isUnclear();
    result.layout = std::make_unique<QTextLayout>(segment.text, tileFont(unclear));
    QList<QTextLayout::FormatRange> formats;
    for (const Hit &hit : hitsIn(segment.text, lowerQuery)) {
        if (hit.end <= hit.start)
            continue;
        // Both ends must agree with the active match, so that of several hits in one utterance
        // just the active one turns orange.
        const bool isActive = active && active->start == hit.start && active->end == hit.end;
        QTextCharFormat format;
        format.setBackground(isActive ? QColor(0xF5, 0x8F, 0x1F) : QColor(0xFF, 0xEC, 0x99));
        format.setForeground(QColor(0x22, 0x16, 0x0E));
        format.setFontWeight(QFont::Bold);
        formats.append({int(hit.start), int(hit.end - hit.start), format});
    }
    result.layout->setFormats(formats);
    QTextOption option;
    // A word longer than the line is broken inside, so text without spaces cannot run out of its
    // tile.
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    result.layout->setTextOption(option);
    // The layout is drawn again on many repaints; with the cache on, the shaped glyphs are kept
    // after endLayout() and not worked out anew.
    result.layout->setCacheEnabled(true);
    result.layout->beginLayout();
    qreal y = 0;
    while (true) {
        QTextLine line = result.layout->createLine();
        if (!line.isValid())
            break;
        // The floor keeps the line width positive when the view is narrower than the margins,
        // stripe and padding together.
        line.setLineWidth(std::max(20, width));
        line.setPosition(QPointF(0, y + (kLineHeight - line.height()) / 2.0));
        y += kLineHeight;
    }
    result.layout->endLayout();
    result.height = y;
    return result;
}

// The active hit when it lies in the segment.
std::optional<TranscriptTextMatch> activeMatchIn(const PostprocessingScreenState &state, qsizetype segment)
{
    const int index = state.activeSearchMatch();
    // An index outside the list of matches counts as no active hit.
    if (index >= 0 && index < state.searchMatches().size()
        && state.searchMatches().at(index).segmentIndex == segment)
        return state.searchMatches().at(index);
    return std::nullopt;
}

// What is left of a row for its text: 760 wide gives 760 - 8 - 6 - 28 = 718. It must agree with
// the place where paint() draws the text. A very narrow row gives a negative result, which the
// callers' code raises to a minimum before use.
int tileTextWidth(int rowWidth)
{
    return rowWidth - 2 * kSideMargin - kStripe - 2 * kTilePadX;
}

} // namespace

// The laid-out texts of the tiles last measured or painted, for one width,
// one search text and one list of files; the active hit is part of a text's
// key. Forgets everything when it grows past its limit.
class TranscriptDelegate::TileCache {
public:
    // Counted in tiles. The test comes before the insertion and uses "greater than", so the map
    // can briefly hold 401 entries before the next call empties it.
    static constexpr size_t kLimit = 400;

    // Returns the layout from the cache, or makes it first. The reference holds only until a later
    // call, which may clear the map or replace the entry, so callers use it at once and do not
    // store it.
    const TileText &text(const PostprocessingScreenState &state, qsizetype segment, int width,
                         std::optional<TranscriptTextMatch> active)
    {
        // Entries are keyed by the segment number alone, so whatever else shapes all of them has
        // to empty the map: a new width wraps differently, a new query marks other hits, and a new
        // revision may give the number to another utterance.
        if (width != width_ || state.searchMatchesQuery() != query_
            || state.sourceFilesRevision() != revision_) {
            tiles_.clear();
            width_ = width;
            query_ = state.searchMatchesQuery();
            // Trimmed and lowered once per query, not once per tile; hitsIn() expects it in this
            // form.
            lowerQuery_ = toLowerFull(trimmed(query_));
            revision_ = state.sourceFilesRevision();
        }
        if (tiles_.size() > kLimit)
            tiles_.clear();
        const std::optional<std::pair<qsizetype, qsizetype>> activeKey =
            active ? std::optional(std::pair(active->start, active->end)) : std::nullopt;
        auto found = tiles_.find(segment);
        // When the active hit moves to another utterance, both tiles miss here: the old one no
        // longer has an active range, the new one has gained it. The other tiles keep their
        // layouts.
        if (found == tiles_.end() || found->second.active != activeKey) {
            Entry entry{activeKey, layoutTileText(state.segments().at(segment), lowerQuery_, active, width)};
            found = tiles_.insert_or_assign(segment, std::move(entry)).first;
        }
        return found->second.text;
    }

private:
    struct Entry {
        std::optional<std::pair<qsizetype, qsizetype>> active;
        TileText text;
    };
    std::unordered_map<qsizetype, Entry> tiles_;
    int width_ = -1;
    QString query_;
    QString lowerQuery_;
    quint64 revision_ = ~quint64(0);
};

// ---------------------------------------------------------------------------
// Model

TranscriptPreviewModel::TranscriptPreviewModel(const PostprocessingScreenState &state, QObject *parent)
    : QAbstractListModel(parent)
    , state_(state)
{
}

// Flattens files and utterances into rows and records where each file and segment landed. For
// speakers 1, 1, 2 a file gives separator, header, tile, tile, header, tile.
void TranscriptPreviewModel::rebuild()
{
    // The view reads row kinds and counts from its reset(), which runs out of endResetModel(). All
    // three tables and the revision must therefore be complete before that call.
    beginResetModel();
    rows_.clear();
    segmentRows_.clear();
    fileRows_.clear();
    const QList<SourceTranscriptFile> &files = state_.sourceFiles();
    const QList<qsizetype> &starts = state_.fileSegmentStarts();
    qsizetype total = state_.segments().size();
    // At most a separator per file, a header and a tile per utterance, and the strip.
    rows_.reserve(size_t(2 * total + files.size() + 1));
    // A segment that gets no tile below keeps -1, which rowOfSegment() passes on as "no row".
    segmentRows_.assign(size_t(total), -1);
    // Labels are looked at through views: a list of 100,000 utterances is
    // rebuilt without a copy of a label.
    for (int f = 0; f < files.size(); ++f) {
        const SourceTranscriptFile &file = files.at(f);
        // Rows carry the number of the segment in the joined list of all files. With starts of 0
        // and 3, the third utterance of the second file is segment 3 + 2 = 5.
        const qsizetype base = f < starts.size() ? starts.at(f) : 0;
        fileRows_.push_back(int(rows_.size()));
        rows_.push_back({PreviewRow::Kind::fileSeparator, false, false, f, base});
        // A file in which no speaker was determined gets no headers at all. In a mixed file the
        // undetermined runs do get one, since otherwise they would seem to belong to the speaker
        // above.
        const bool hasSpeakers =
            std::any_of(file.segments.cbegin(), file.segments.cend(), [&](const TranscriptSegment &segment) {
                return !isUndeterminedSpeaker(segment.speaker);
            });
        QStringView previous;
        for (qsizetype i = 0; i < file.segments.size(); ++i) {
            const TranscriptSegment &segment = file.segments.at(i);
            // Trimmed before the comparison, so labels that differ just in outer spaces form one
            // run. The view points into the file's own string, which stays unchanged during the
            // loop.
            const QStringView label = trimmedView(segment.speaker);
            const bool undetermined = isUndeterminedSpeaker(label);
            // The test for the first utterance is needed because the initial empty view equals an
            // empty label; without it, a file that opens with an unlabelled utterance would lose
            // its first header.
            if (i == 0 || previous != label) {
                if (!undetermined || hasSpeakers)
                    rows_.push_back({PreviewRow::Kind::speakerHeader, i == 0, undetermined, f, base + i});
                previous = label;
            }
            // Guards the table in case the files hold more utterances than the joined list; the
            // row is still added, but it cannot be found by segment.
            if (size_t(base + i) < segmentRows_.size())
                segmentRows_[size_t(base + i)] = int(rows_.size());
            rows_.push_back({PreviewRow::Kind::segment, i == 0, undetermined, f, base + i});
        }
    }
    // The strip belongs to the last file, so the current file stays the last one when the strip
    // reaches the top of the view. Its segment of -1 must not be used as an index.
    if (!files.isEmpty())
        rows_.push_back({PreviewRow::Kind::addFilesStrip, false, false, int(files.size()) - 1, -1});
    revision_ = state_.sourceFilesRevision();
    endResetModel();
}

int TranscriptPreviewModel::rowCount(const QModelIndex &parent) const
{
    // A flat list: rows have no children.
    return parent.isValid() ? 0 : int(rows_.size());
}

// Gives -1 for a number out of range as well as for a segment without a tile, so callers need just
// one check.
int TranscriptPreviewModel::rowOfSegment(qsizetype segment) const
{
    if (segment < 0 || size_t(segment) >= segmentRows_.size())
        return -1;
    return segmentRows_[size_t(segment)];
}

int TranscriptPreviewModel::rowOfFile(int file) const
{
    if (file < 0 || size_t(file) >= fileRows_.size())
        return -1;
    return fileRows_[size_t(file)];
}

QVariant TranscriptPreviewModel::data(const QModelIndex &index, int role) const
{
    if (!index.isValid() || index.row() >= int(rows_.size()))
        return {};
    if (role != Qt::DisplayRole && role != Qt::AccessibleTextRole && role != Qt::ToolTipRole)
        return {};
    if (role == Qt::ToolTipRole)
        return {};
    const PreviewRow &row = rows_[size_t(index.row())];
    const QList<TranscriptSegment> &segments = state_.segments();
    if (row.kind == PreviewRow::Kind::fileSeparator) {
        const SourceTranscriptFile &file = state_.sourceFiles().at(row.file);
        return paths::basename(file.path) + QStringLiteral(" · ") + linesCountLabel(file.lineCount());
    }
    // Has to come before the segment is looked up: the strip's segment is -1, and the check below
    // tests the upper bound alone.
    if (row.kind == PreviewRow::Kind::addFilesStrip)
        return QStringLiteral("Добавить ещё файл или перетащить сюда");
    if (row.segment >= segments.size())
        return QString();
    if (row.kind == PreviewRow::Kind::speakerHeader)
        return speakerLabel(segments.at(row.segment).speaker);
    return segments.at(row.segment).text;
}

// ---------------------------------------------------------------------------
// Delegate

TranscriptDelegate::TranscriptDelegate(const TranscriptPreviewModel &model, QObject *parent)
    : QAbstractItemDelegate(parent)
    , model_(model)
    , tiles_(std::make_unique<TileCache>())
{
}

// Defined here, where TileCache is a complete type, because the unique_ptr needs it to delete the
// cache.
TranscriptDelegate::~TranscriptDelegate() = default;

// A height without laying out text, cheap enough to be asked for every row at once. For
// separators, headers and the strip it is exact; for tiles it is a guess from the text length that
// measure() replaces later.
int TranscriptDelegate::estimate(int row, int width) const
{
    const PreviewRow &r = model_.row(row);
    switch (r.kind) {
    case PreviewRow::Kind::fileSeparator:
        // The space above is part of the row itself: the first separator takes 34 + 2 = 36, a
        // later one 34 + 16 = 50.
        return kSeparatorHeight + (row == 0 ? 2 : kSeparatorSpace);
    case PreviewRow::Kind::speakerHeader:
        return kHeaderHeight + (r.firstOfFile ? 0 : kHeaderSpace);
    case PreviewRow::Kind::addFilesStrip:
        return kStripHeight + 2 * kStripSpace;
    case PreviewRow::Kind::segment:
        break;
    }
    static const qreal averageChar = QFontMetricsF(tileFont(false)).averageCharWidth() * 1.05;
    const QList<TranscriptSegment> &segments = model_.state().segments();
    const qsizetype length = r.segment < segments.size() ? segments.at(r.segment).text.size() : 0;
    const qreal textWidth = std::max(40, tileTextWidth(width));
    // With 200 characters of 8 pixels and a width of 718, 1600 / 718 = 2.23 rounds up to 3 lines,
    // so the row gets 61 + 26 + 6 = 93. An empty text still counts as one line.
    const int lines = std::max(1, int(std::ceil(length * averageChar / textWidth)));
    return std::max(kTileMinHeight, int(std::ceil(lines * kLineHeight)) + 2 * kTilePadY) + kTileGap;
}

// The exact height of a row. Tiles go through the text cache, so the layout made here is the one
// that paint() finds again if the row is painted soon after.
int TranscriptDelegate::measure(int row, int width) const
{
    const PreviewRow &r = model_.row(row);
    if (r.kind != PreviewRow::Kind::segment)
        return estimate(row, width);
    const PostprocessingScreenState &state = model_.state();
    const QList<TranscriptSegment> &segments = state.segments();
    if (r.segment >= segments.size())
        return kTileMinHeight + kTileGap;
    // Measured as painted: the active hit changes colours, not sizes.
    const TileText &text =
        tiles_->text(state, r.segment, tileTextWidth(width), activeMatchIn(state, r.segment));
    // The same padding, minimum and gap as in estimate(). A change to one must be made in the
    // other and in paint(), or rows would jump when measured or clip their text.
    return std::max(kTileMinHeight, int(std::ceil(text.height)) + 2 * kTilePadY) + kTileGap;
}

QSize TranscriptDelegate::sizeHint(const QStyleOptionViewItem &option, const QModelIndex &index) const
{
    return QSize(option.rect.width(), measure(index.row(), option.rect.width()));
}

// The box and corner radius of the keyboard ring, taken from the visible part of the row and not
// from the space around it. It repeats the geometry of paint(), so the two change together.
std::pair<QRectF, qreal> TranscriptDelegate::ringBox(int rowIndex, const QRect &rowRect) const
{
    const QRect rect = rowRect.adjusted(kSideMargin, 0, -kSideMargin, 0);
    switch (model_.row(rowIndex).kind) {
    case PreviewRow::Kind::fileSeparator:
        // Content sits at the bottom of its row. QRect::bottom() is the last pixel inside, hence
        // the + 1: a row at 100 with a height of 50 ends at 149, and the box starts at 149 - 34 +
        // 1 = 116, below the 16 of space.
        return {
            QRectF(rect.left() - 2, rect.bottom() - kSeparatorHeight + 1, rect.width() + 4, kSeparatorHeight),
            8};
    case PreviewRow::Kind::speakerHeader:
        return {QRectF(rect.left() - 2, rect.bottom() - kHeaderHeight + 1, rect.width() + 4, kHeaderHeight),
                8};
    case PreviewRow::Kind::segment:
        return {QRectF(rect).adjusted(0, 0, 0, -kTileGap), kTileRadius};
    case PreviewRow::Kind::addFilesStrip:
        return {QRectF(rect).adjusted(0, kStripSpace, 0, -kStripSpace), 12};
    }
    return {QRectF(rect), 8};
}

// Draws one row into option.rect, whose height must come from estimate() or measure(). The painter
// is shared by all rows of a paint event, so its state is saved first and restored at the end.
void TranscriptDelegate::paint(QPainter *painter, const QStyleOptionViewItem &option,
                               const QModelIndex &index) const
{
    const int rowIndex = index.row();
    const PreviewRow &row = model_.row(rowIndex);
    const PostprocessingScreenState &state = model_.state();
    const QList<TranscriptSegment> &segments = state.segments();
    const QRect rect = option.rect.adjusted(kSideMargin, 0, -kSideMargin, 0);
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);

    switch (row.kind) {
    case PreviewRow::Kind::fileSeparator: {
        const SourceTranscriptFile &file = state.sourceFiles().at(row.file);
        const QRect line(rect.left(), rect.bottom() - kSeparatorHeight + 1, rect.width(), kSeparatorHeight);
        paintIcon(*painter, Icon::description, QRectF(line.left(), line.center().y() - 9, 18, 18),
                  theme::textMuted());
        const QFont nameFont = theme::font(13, QFont::Bold);
        const QFont countFont = theme::font(12, QFont::Medium);
        const QString count = linesCountLabel(file.lineCount());
        const int countWidth = QFontMetrics(countFont).horizontalAdvance(count);
        // The name gets at most half of the line less 30: in a row 760 wide the line is 752 and
        // the name has 376 - 30 = 346. That leaves the count and the rule their place however long
        // the name is.
        const int nameRoom = std::max(20, line.width() / 2 - 30);
        const QString name =
            QFontMetrics(nameFont).elidedText(paths::basename(file.path), Qt::ElideRight, nameRoom);
        int x = line.left() + 26;
        painter->setFont(nameFont);
        painter->setPen(theme::text());
        painter->drawText(QRect(x, line.top(), nameRoom, line.height()), Qt::AlignVCenter | Qt::AlignLeft,
                          name);
        // Moves on by the width of the shortened name and not by its room, so the count follows a
        // short name directly.
        x += QFontMetrics(nameFont).horizontalAdvance(name) + 10;
        painter->setFont(countFont);
        painter->setPen(theme::textFaint());
        painter->drawText(QRect(x, line.top(), countWidth + 2, line.height()),
                          Qt::AlignVCenter | Qt::AlignLeft, count);
        x += countWidth + 12;
        // With little width left the line may be used up already; the rule would then run
        // backwards over the text.
        if (x < line.right()) {
            painter->setPen(QPen(theme::outlineFaint(), 1));
            painter->drawLine(QPointF(x, line.center().y() + 0.5),
                              QPointF(line.right(), line.center().y() + 0.5));
        }
        break;
    }
    case PreviewRow::Kind::speakerHeader: {
        const QString label =
            row.segment < segments.size() ? trimmed(segments.at(row.segment).speaker) : QString();
        const QColor colour = speakerColor(row.undetermined, label);
        const QRect line(rect.left(), rect.bottom() - kHeaderHeight + 1, rect.width(), kHeaderHeight);
        const qreal dot = row.undetermined ? 6 : 9;
        painter->setPen(Qt::NoPen);
        painter->setBrush(row.undetermined ? theme::withAlpha(colour, 0.6) : colour);
        painter->drawEllipse(QPointF(line.left() + 8, line.center().y() + 0.5), dot / 2, dot / 2);
        const QFont font = row.undetermined ? theme::font(12, QFont::DemiBold) : theme::font(13, QFont::Bold);
        // Eliding shapes the whole text: a name of a megabyte is cut to what
        // a row could ever show first.
        constexpr qsizetype kLongestShownName = 512;
        QString name = speakerLabel(label);
        if (name.size() > kLongestShownName) {
            // The cut must not split a surrogate pair. When unit 511 is the first half of a pair,
            // 511 units are kept and the whole character goes; otherwise 512 are kept.
            const qsizetype keep =
                name.at(kLongestShownName - 1).isHighSurrogate() ? kLongestShownName - 1 : kLongestShownName;
            name = name.left(keep) + QChar(0x2026);
        }
        const QString text =
            QFontMetrics(font).elidedText(name, Qt::ElideRight, std::max(20, line.width() * 2 / 3));
        painter->setFont(font);
        painter->setPen(row.undetermined ? theme::textFaint() : colour.darker(115));
        const int textLeft = line.left() + 20;
        painter->drawText(QRect(textLeft, line.top(), line.width() - 20, line.height()),
                          Qt::AlignVCenter | Qt::AlignLeft, text);
        const int ruleLeft = textLeft + QFontMetrics(font).horizontalAdvance(text) + 10;
        if (ruleLeft < line.right()) {
            painter->setPen(row.undetermined ? QPen(theme::withAlpha(theme::outline(), 0.35), 1)
                                             : QPen(theme::withAlpha(colour, 0.4), 1.5));
            painter->drawLine(QPointF(ruleLeft, line.center().y() + 0.5),
                              QPointF(line.right(), line.center().y() + 0.5));
        }
        break;
    }
    case PreviewRow::Kind::segment: {
        if (row.segment >= segments.size())
            break;
        const TranscriptSegment &segment = segments.at(row.segment);
        // The half pixel puts the one-pixel outline on pixel centres, so it is drawn sharp, and
        // the gap to the next tile is taken off at the bottom.
        const QRectF tile = QRectF(rect).adjusted(0.5, 0.5, -0.5, -kTileGap - 0.5);
        const std::optional<TranscriptTextMatch> active = activeMatchIn(state, row.segment);
        QPainterPath shape;
        shape.addRoundedRect(tile, kTileRadius, kTileRadius);
        painter->fillPath(shape, theme::surfaceLow());
        if (!row.undetermined) {
            // The stripe is a plain rectangle clipped to the rounded tile. The clip is dropped
            // again before the outline is drawn, as it would cut off the outer half of the pen.
            painter->save();
            painter->setClipPath(shape);
            painter->fillRect(QRectF(tile.left(), tile.top(), kStripe, tile.height()),
                              speakerColor(false, trimmed(segment.speaker)));
            painter->restore();
        }
        const bool unclear = segment.isUnclear();
        if (unclear) {
            DashedBorder::paintDashedOutline(*painter, tile, kTileRadius,
                                             theme::withAlpha(theme::speakerGrey(), 0.45));
        } else {
            painter->setBrush(Qt::NoBrush);
            painter->setPen(active ? QPen(theme::primary(), 1.5) : QPen(theme::outlineFaint(), 1));
            painter->drawPath(shape);
        }
        // Takes the width from option.rect, not from the narrowed rect, because tileTextWidth()
        // takes off the side margins itself. The same width as in measure() also makes the cached
        // layout fit.
        const TileText &text = tiles_->text(state, row.segment, tileTextWidth(option.rect.width()), active);
        painter->setPen(unclear ? theme::textFaint() : theme::text());
        // Centres short texts and keeps the padding for the rest. One line in a tile 49 high
        // starts at (49 - 20.25) / 2 = 14.375; two lines in a tile 66 high would start at 12.75
        // and are held at 13.
        const qreal top = tile.top() + std::max<qreal>(kTilePadY, (tile.height() - text.height) / 2.0);
        text.layout->draw(painter, QPointF(tile.left() + kStripe + kTilePadX, top));
        break;
    }
    case PreviewRow::Kind::addFilesStrip: {
        const QRectF strip = QRectF(rect).adjusted(0.5, kStripSpace + 0.5, -0.5, -kStripSpace - 0.5);
        const bool hovered = hoveredRow_ == rowIndex;
        painter->setBrush(hovered ? theme::withAlpha(theme::primary(), 0.06) : QColor(Qt::transparent));
        painter->setPen(QPen(theme::withAlpha(theme::primary(), hovered ? 0.7 : 0.4), 1));
        painter->drawRoundedRect(strip, 12, 12);
        const QString text = QStringLiteral("Добавить ещё файл или перетащить сюда");
        const QFont font = theme::font(14, QFont::DemiBold);
        const int textWidth = QFontMetrics(font).horizontalAdvance(text);
        // Icon and text are centred as one group; 26 is the icon's 18 plus a gap of 8.
        const qreal left = strip.center().x() - (textWidth + 26) / 2.0;
        paintIcon(*painter, Icon::add, QRectF(left, strip.center().y() - 9, 18, 18), theme::primary());
        painter->setFont(font);
        painter->setPen(theme::primary());
        painter->drawText(QRectF(left + 26, strip.top(), textWidth + 4, strip.height()),
                          Qt::AlignVCenter | Qt::AlignLeft, text);
        break;
    }
    }
    painter->restore();
}

// ---------------------------------------------------------------------------
// View

TranscriptListView::TranscriptListView(TranscriptPreviewModel &model, QWidget *parent)
    : QAbstractItemView(parent)
    , model_(model)
    , delegate_(new TranscriptDelegate(model, this))
    , reveal_(new QVariantAnimation(this))
{
    installRowViewAccessibility();
    // Setting the model already runs reset(), which stops the animation and asks the delegate for
    // heights. Both must exist by now, which is why they are made in the initialiser list.
    setModel(&model);
    setItemDelegate(delegate_);
    setSelectionMode(NoSelection);
    setEditTriggers(NoEditTriggers);
    setDragDropMode(NoDragDrop);
    setFocusPolicy(Qt::StrongFocus);
    setFrameShape(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollMode(ScrollPerPixel);
    setMouseTracking(true);
    setContextMenuPolicy(Qt::NoContextMenu);
    viewport()->setAutoFillBackground(false);
    // Qt no longer clears the viewport before a repaint, so paintEvent() has to fill the exposed
    // area itself before it draws the rows.
    viewport()->setAttribute(Qt::WA_OpaquePaintEvent);
    setAutoFillBackground(false);
    setStyleSheet(QStringLiteral("QAbstractItemView { background: transparent; }"));
    setAccessibleName(QStringLiteral("Стенограмма"));
    reveal_->setStartValue(0.0);
    reveal_->setEndValue(1.0);
    reveal_->setEasingCurve(QEasingCurve::OutCubic);
    // Each step works out the target afresh instead of animating to a fixed value, because rows
    // measured on the way change the offsets. From 1000 to a target of 3000, the value 0.5 gives
    // 2000; if the target has moved to 3200 by then, it gives 2100.
    connect(reveal_, &QVariantAnimation::valueChanged, this, [this](const QVariant &value) {
        // The row may be unset or lie beyond a list that has become shorter.
        if (revealRow_ < 0 || revealRow_ >= model_.size())
            return;
        const qint64 target =
            std::clamp<qint64>(rowTop(revealRow_) - qint64(revealFraction_ * viewport()->height()), 0,
                               verticalScrollBar()->maximum());
        setScrollValue(revealStart_ + qint64(std::llround((target - revealStart_) * value.toDouble())));
    });
}

// Runs when the model has been rebuilt. The animation stops first, as its row number belongs to
// the old list, and the heights are rebuilt before anything asks for an offset.
void TranscriptListView::reset()
{
    reveal_->stop();
    QAbstractItemView::reset();
    rebuildHeights();
    verticalScrollBar()->setValue(0);
    // Called directly because setValue(0) does nothing when the list is at the top already, and
    // the new rows would then stay unmeasured.
    layoutVisibleRows();
    viewport()->update();
}

int TranscriptListView::contentWidth() const
{
    return viewport()->width();
}

// Starts over with estimates for all rows at the current width. heights_, measured_ and offsets_
// must have one entry per model row; the other methods index them without a further check against
// the model.
void TranscriptListView::rebuildHeights()
{
    const int n = model_.size();
    layoutWidth_ = contentWidth();
    heights_.assign(size_t(n), 0);
    measured_.assign(size_t(n), false);
    for (int i = 0; i < n; ++i)
        heights_[size_t(i)] = delegate_->estimate(i, layoutWidth_);
    offsets_.assign(heights_.size(), [this](size_t i) { return heights_[i]; });
    updateGeometries();
}

// Keeps heights_ and offsets_ in step by passing on just the difference. The scroll range is left
// alone, so the caller runs updateGeometries() after its last change.
void TranscriptListView::setHeight(int row, int height)
{
    const int delta = height - heights_[size_t(row)];
    if (delta == 0)
        return;
    heights_[size_t(row)] = height;
    offsets_.add(row, delta);
}

// In content coordinates, independent of scrolling. The row count itself is allowed as an argument
// and gives the end of the last row, which contentHeight() relies on.
qint64 TranscriptListView::rowTop(int row) const
{
    return offsets_.top(row);
}

qint64 TranscriptListView::contentHeight() const
{
    return rowTop(int(heights_.size()));
}

int TranscriptListView::rowAtOffset(qint64 y) const
{
    return offsets_.rowAt(y);
}

// Sets the scroll range from the present heights: 5000 of content in a view of 600 scrolls up to
// 4400. Heights are summed in 64 bits but the scroll bar takes an int, hence the limit. Narrowing
// the range may move the value and so call scrollContentsBy().
void TranscriptListView::updateGeometries()
{
    const qint64 maximum = std::max<qint64>(0, contentHeight() - viewport()->height());
    verticalScrollBar()->setRange(0, int(std::min<qint64>(maximum, INT_MAX)));
    verticalScrollBar()->setPageStep(viewport()->height());
    verticalScrollBar()->setSingleStep(48);
}

// Clamped while still 64 bits wide, so a large value cannot wrap round when it becomes an int.
void TranscriptListView::setScrollValue(qint64 value)
{
    verticalScrollBar()->setValue(int(std::clamp<qint64>(value, 0, verticalScrollBar()->maximum())));
}

int TranscriptListView::verticalOffset() const
{
    return verticalScrollBar()->value();
}

// Gives the rows between two content offsets their exact heights and moves the scroll value so
// that the row at the top of the view seems to stand still. Rows already measured cost nothing
// more than a check.
void TranscriptListView::measureRange(qint64 from, qint64 to)
{
    if (heights_.empty())
        return;
    // While the flag is set, scrollContentsBy() does not measure, so the scroll corrections below
    // cannot call back into this method. The old value is put back at the end for a caller that
    // had set it.
    const bool wasAdjusting = adjusting_;
    adjusting_ = true;
    // New heights can bring further rows into the range, so the walk is repeated until nothing
    // changes; the limit bounds the work of a single call.
    for (int pass = 0; pass < 8; ++pass) {
        const qint64 scroll = verticalScrollBar()->value();
        const int anchor = rowAtOffset(scroll);
        const qint64 anchorOffset = scroll - rowTop(anchor);
        bool changed = false;
        int row = rowAtOffset(std::max<qint64>(0, from));
        qint64 top = rowTop(row);
        for (; row < int(heights_.size()) && top <= to; ++row) {
            if (!measured_[size_t(row)]) {
                // Marked even when the estimate turns out to be right, so a later pass or call
                // does not lay the text out again.
                measured_[size_t(row)] = true;
                const int height = delegate_->measure(row, layoutWidth_);
                if (height != heights_[size_t(row)]) {
                    setHeight(row, height);
                    changed = true;
                }
            }
            top += heights_[size_t(row)];
        }
        if (!changed)
            break;
        // The range must grow before the scroll value is set, or the corrected value would be cut
        // to the old maximum.
        updateGeometries();
        // With the anchor row at 1000 and the scroll at 1010, 40 pixels gained above move the row
        // to 1040 and the scroll to 1050. The minimum keeps the position within the anchor row
        // when that row itself has become lower.
        const qint64 kept = rowTop(anchor) + std::min<qint64>(anchorOffset, heights_[size_t(anchor)]);
        if (kept != scroll)
            setScrollValue(kept);
    }
    adjusting_ = wasAdjusting;
}

// Measures half a view beyond each edge, so short scrolls meet rows that are ready: at 1000 in a
// view of 600 the range is 700 to 1900.
void TranscriptListView::layoutVisibleRows()
{
    const qint64 scroll = verticalScrollBar()->value();
    const int height = viewport()->height();
    measureRange(scroll - height / 2, scroll + height + height / 2);
}

// For a change that may alter the wrapping but not the rows, such as a new search text with its
// bold hits. The old heights stay as estimates, so the list does not jump; rows out of sight are
// measured when they come near.
void TranscriptListView::invalidateMeasurements()
{
    std::fill(measured_.begin(), measured_.end(), false);
    layoutVisibleRows();
    viewport()->update();
}

// Repaints the viewport instead of shifting its pixels. The signal goes out even during an
// adjustment, so listeners hear of every move of the scroll bar.
void TranscriptListView::scrollContentsBy(int, int)
{
    if (!adjusting_)
        layoutVisibleRows();
    viewport()->update();
    emit scrolled();
}

void TranscriptListView::resizeEvent(QResizeEvent *event)
{
    QAbstractItemView::resizeEvent(event);
    // Heights depend on the width alone. A change of just the view's height keeps them and goes on
    // to the new range below.
    if (contentWidth() != layoutWidth_) {
        const qint64 scroll = verticalScrollBar()->value();
        const int anchor = rowAtOffset(scroll);
        // Kept as a share of the row and not in pixels, since the row's height is about to change:
        // 50 into a row of 200 is 0.25, which becomes 75 when the row is estimated at 300.
        const qreal within = anchor >= 0 && heights_[size_t(anchor)] > 0
                                 ? qreal(scroll - rowTop(anchor)) / heights_[size_t(anchor)]
                                 : 0;
        // Keeps the range change inside rebuildHeights() from measuring rows around a scroll value
        // that still belongs to the old width.
        adjusting_ = true;
        rebuildHeights();
        if (anchor >= 0)
            setScrollValue(rowTop(anchor) + qint64(within * heights_[size_t(anchor)]));
        adjusting_ = false;
    }
    updateGeometries();
    layoutVisibleRows();
}

// In viewport coordinates and across the full width, with the spaces above or below that belong to
// the row; the height may still be an estimate for a row far from the view.
QRect TranscriptListView::visualRect(const QModelIndex &index) const
{
    if (!index.isValid() || index.row() >= int(heights_.size()))
        return {};
    return QRect(0, int(rowTop(index.row()) - verticalScrollBar()->value()), viewport()->width(),
                 heights_[size_t(index.row())]);
}

QModelIndex TranscriptListView::indexAt(const QPoint &point) const
{
    const qint64 y = verticalScrollBar()->value() + point.y();
    // Below the last row there is nothing, so a click there does not count as one on the add-files
    // strip.
    if (heights_.empty() || y < 0 || y >= contentHeight())
        return {};
    return model_.index(rowAtOffset(y), 0);
}

void TranscriptListView::scrollTo(const QModelIndex &index, ScrollHint hint)
{
    if (!index.isValid() || index.row() >= int(heights_.size()))
        return;
    // Any request for a set position becomes a jump without animation. Only the centre has a place
    // of its own; the top and bottom hints share the usual reveal position.
    if (hint != EnsureVisible) {
        revealRow(index.row(), hint == PositionAtCenter ? 0.5 : TranscriptPreview::kRevealFraction, 0);
        return;
    }
    // As little as brings the whole row into sight (its top, when it is
    // taller than the view).
    reveal_->stop();
    revealRow_ = -1;
    const int row = index.row();
    const int height = viewport()->height();
    // The rows on both sides are measured before the comparison, which would otherwise rest on
    // estimates and could leave the row partly hidden.
    measureRange(rowTop(row) - height, rowTop(row) + 2 * height);
    updateGeometries();
    const qint64 top = rowTop(row);
    const qint64 bottom = top + heights_[size_t(row)];
    const qint64 scroll = verticalScrollBar()->value();
    // In a view of 600 scrolled to 1000, a row from 1550 to 1650 ends below 1600, so the list
    // moves to min(1550, 1050) = 1050 and the row ends at the lower edge.
    if (top < scroll)
        setScrollValue(top);
    else if (bottom > scroll + height)
        setScrollValue(std::min(top, bottom - height));
}

// Passes over a row cut off at the top if the next one starts within the view. A row so high that
// it fills the view is returned itself, although its top is out of sight.
int TranscriptListView::firstRowInSight() const
{
    if (heights_.empty())
        return -1;
    const qint64 scroll = verticalScrollBar()->value();
    const int row = rowAtOffset(scroll);
    return rowTop(row) < scroll && row + 1 < int(heights_.size())
                   && rowTop(row + 1) < scroll + viewport()->height()
               ? row + 1
               : row;
}

bool TranscriptListView::rowInSight(int row) const
{
    if (row < 0 || row >= int(heights_.size()))
        return false;
    const qint64 scroll = verticalScrollBar()->value();
    // One visible pixel is enough, so a partly hidden current row is still the starting point for
    // the arrow keys.
    return rowTop(row) < scroll + viewport()->height() && rowTop(row) + heights_[size_t(row)] > scroll;
}

// Works out just the new row; the base class makes it current and scrolls to it. Home and End come
// first because they do not depend on the row in sight.
QModelIndex TranscriptListView::moveCursor(CursorAction action, Qt::KeyboardModifiers)
{
    const int count = int(heights_.size());
    if (count == 0)
        return {};
    const QModelIndex current = currentIndex();
    if (action == MoveHome)
        return model_.index(0, 0);
    if (action == MoveEnd)
        return model_.index(count - 1, 0);
    // The keyboard goes on from the rows in sight when the operator has
    // scrolled the current row away (the wheel, the search).
    if (!current.isValid() || !rowInSight(current.row()))
        return model_.index(firstRowInSight(), 0);
    int row = current.row();
    // A page is a view less one small tile, so a part of the old page stays visible: 550 in a view
    // of 600.
    const int page = std::max(1, viewport()->height() - kTileMinHeight);
    switch (action) {
    case MoveUp:
    case MovePrevious:
        --row;
        break;
    case MoveDown:
    case MoveNext:
        ++row;
        break;
    case MovePageUp:
        // At least one row is gained even when the row above is higher than a page; otherwise the
        // cursor could stay on the same row. Page Down mirrors this.
        row = std::min(row - 1, rowAtOffset(std::max<qint64>(0, rowTop(row) - page)));
        break;
    case MovePageDown:
        row = std::max(row + 1, rowAtOffset(rowTop(row) + page));
        break;
    case MoveHome:
    case MoveEnd:
    case MoveLeft:
    case MoveRight:
        break;
    }
    return model_.index(std::clamp(row, 0, count - 1), 0);
}

// The row that paintEvent() outlines, or -1 while no focus ring is to be shown or no row is
// current.
int TranscriptListView::keyboardRow() const
{
    if (!showsFocusRing(this))
        return -1;
    const QModelIndex current = currentIndex();
    return current.isValid() && current.row() < int(heights_.size()) ? current.row() : -1;
}

void TranscriptListView::keyPressEvent(QKeyEvent *event)
{
    // Enter on the number pad arrives with the keypad modifier, so that one is disregarded. With
    // any other modifier the key goes to the base class.
    const bool plain = (event->modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier;
    switch (event->key()) {
    case Qt::Key_Space:
    case Qt::Key_Return:
    case Qt::Key_Enter:
    case Qt::Key_Select:
        if (plain && currentIndex().isValid() && rowPressable(currentIndex().row())) {
            pressRow(currentIndex().row());
            event->accept();
            return;
        }
        break;
    default:
        break;
    }
    // The base class moves the cursor by way of moveCursor(). Comparing before and after tells a
    // real move from a key that did nothing, such as Up on the first row.
    const QModelIndex before = currentIndex();
    QAbstractItemView::keyPressEvent(event);
    if (currentIndex() != before)
        emit keyboardMoved();
}

void TranscriptListView::focusInEvent(QFocusEvent *event)
{
    // Brought by the keyboard, the list starts on the first row in sight
    // (Qt's view does so only before a row has ever been current).
    const QModelIndex current = currentIndex();
    if (event->reason() != Qt::MouseFocusReason && (!current.isValid() || !rowInSight(current.row()))
        && !heights_.empty()) {
        // Making a row current would scroll it fully into sight. Taking the focus should leave the
        // list where it is, so automatic scrolling is off for this one call and then set back to
        // its former value.
        const bool scrolls = hasAutoScroll();
        setAutoScroll(false);
        selectionModel()->setCurrentIndex(model_.index(firstRowInSight(), 0), QItemSelectionModel::NoUpdate);
        setAutoScroll(scrolls);
    }
    QAbstractItemView::focusInEvent(event);
}

void TranscriptListView::currentChanged(const QModelIndex &current, const QModelIndex &previous)
{
    QAbstractItemView::currentChanged(current, previous);
    // The ring leaves one row and appears on another, so the viewport is painted again as a whole.
    viewport()->update();
    notifyCurrentRow(this, current.isValid() ? current.row() : -1);
}

// Brings a row to a share of the view's height below the top edge, at once or animated. With the
// row at 2000, a fraction of 0.25 and a view of 600, the target is 2000 - 150 = 1850, kept within
// the scroll range.
void TranscriptListView::revealRow(int row, qreal fraction, int durationMs)
{
    reveal_->stop();
    revealRow_ = -1;
    if (row < 0 || row >= int(heights_.size()))
        return;
    const int height = viewport()->height();
    // Rows around the target get their real heights first, so the target
    // position is where the row will be drawn.
    measureRange(rowTop(row) - height, rowTop(row) + 2 * height);
    updateGeometries();
    const qint64 target =
        std::clamp<qint64>(rowTop(row) - qint64(fraction * height), 0, verticalScrollBar()->maximum());
    // On this path revealRow_ stays -1, so the animation's handler has no row to follow.
    if (durationMs <= 0 || !isVisible()) {
        setScrollValue(target);
        return;
    }
    revealRow_ = row;
    revealFraction_ = fraction;
    // Read after the measuring above, which may itself have moved the scroll value. Row, fraction
    // and start are set before start(), because the handler uses them from the first step.
    revealStart_ = verticalScrollBar()->value();
    reveal_->setDuration(durationMs);
    reveal_->start();
}

bool TranscriptListView::revealAnimating() const
{
    return reveal_->state() == QAbstractAnimation::Running;
}

// Looks a little below the top edge, so a file becomes current shortly before its separator gets
// there: at 980 with a reach of 30, a separator at 1000 already counts.
int TranscriptListView::fileAtTop(int reach) const
{
    if (heights_.empty())
        return 0;
    return model_.row(rowAtOffset(verticalScrollBar()->value() + reach)).file;
}

// Walks from the row at the top edge to the first one below the view, so the cost depends on the
// view and not on the length of the list. It measures nothing; the heights were settled when the
// list was scrolled, resized or reset.
void TranscriptListView::paintEvent(QPaintEvent *event)
{
    if (heights_.empty())
        return;
    QPainter painter(viewport());
    painter.fillRect(event->rect(), theme::panelBackground());
    const qint64 scroll = verticalScrollBar()->value();
    const int height = viewport()->height();
    int row = rowAtOffset(scroll);
    qint64 top = rowTop(row);
    QStyleOptionViewItem option;
    option.widget = this;
    option.font = font();
    option.palette = palette();
    const int ringed = keyboardRow();
    for (; row < int(heights_.size()) && top < scroll + height; ++row) {
        option.rect = QRect(0, int(top - scroll), viewport()->width(), heights_[size_t(row)]);
        delegate_->paint(&painter, option, model_.index(row, 0));
        if (row == ringed) {
            const auto [box, radius] = delegate_->ringBox(row, option.rect);
            paintFocusRing(painter, box, radius, theme::primary());
        }
        top += heights_[size_t(row)];
    }
}

void TranscriptListView::mouseMoveEvent(QMouseEvent *event)
{
    const QModelIndex index = indexAt(event->position().toPoint());
    const int row =
        index.isValid() && model_.row(index.row()).kind == PreviewRow::Kind::addFilesStrip ? index.row() : -1;
    // Mouse moves arrive often; the cursor and the repaint are needed just when the strip is
    // entered or left.
    if (row != hoveredRow_) {
        hoveredRow_ = row;
        delegate_->setHoveredRow(row);
        viewport()->setCursor(row >= 0 ? Qt::PointingHandCursor : Qt::ArrowCursor);
        viewport()->update();
    }
}

void TranscriptListView::leaveEvent(QEvent *event)
{
    QAbstractItemView::leaveEvent(event);
    if (hoveredRow_ >= 0) {
        hoveredRow_ = -1;
        delegate_->setHoveredRow(-1);
        viewport()->update();
    }
}

// Arms the strip for mouseReleaseEvent() and takes the focus. The base class is not called, so a
// click does not change the current row.
void TranscriptListView::mousePressEvent(QMouseEvent *event)
{
    pressedRow_ = -1;
    if (event->button() != Qt::LeftButton) {
        event->ignore();
        return;
    }
    const QModelIndex index = indexAt(event->position().toPoint());
    if (index.isValid() && model_.row(index.row()).kind == PreviewRow::Kind::addFilesStrip)
        pressedRow_ = index.row();
    // The reason given matters: focusInEvent() does not pick a new current row when the focus came
    // by the mouse.
    setFocus(Qt::MouseFocusReason);
}

bool TranscriptListView::rowPressable(int row) const
{
    return row >= 0 && row < model_.size() && model_.row(row).kind == PreviewRow::Kind::addFilesStrip;
}

// The way in for the keyboard; it sends the same signal as a click and does nothing on a row that
// cannot be pressed.
void TranscriptListView::pressRow(int row)
{
    if (rowPressable(row))
        emit addFilesRequested();
}

void TranscriptListView::mouseReleaseEvent(QMouseEvent *event)
{
    const QModelIndex index = indexAt(event->position().toPoint());
    // A click counts when press and release lie on the same row, so it can be called off by
    // dragging away before letting go.
    if (event->button() == Qt::LeftButton && pressedRow_ >= 0 && index.isValid()
        && index.row() == pressedRow_)
        emit addFilesRequested();
    pressedRow_ = -1;
}

// ---------------------------------------------------------------------------
// Preview

namespace {

// A label that paints itself as a filled disc with its text in the middle. It stays a QLabel so
// that text and font are kept by the base class.
class NumberBadge : public QLabel {
public:
    explicit NumberBadge(QWidget *parent)
        : QLabel(parent)
    {
        setFixedSize(26, 26);
        setAlignment(Qt::AlignCenter);
        setTextFormat(Qt::PlainText);
        setFont(theme::font(12, QFont::Bold));
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(theme::primary());
        painter.drawEllipse(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5));
        painter.setPen(theme::onPrimary());
        painter.setFont(font());
        painter.drawText(rect(), Qt::AlignCenter, text());
    }
};

} // namespace

// Builds the three pages of the stack once and wires the list and the state together; from then on
// refresh() just fills in texts and picks the page. The widgets belong to their Qt parents, so the
// destructor has none of them to delete.
TranscriptPreview::TranscriptPreview(PostprocessingScreenState &state, QWidget *parent)
    : QWidget(parent)
    , state_(state)
    , model_(new TranscriptPreviewModel(state, this))
    , list_(new TranscriptListView(*model_, this))
    , stack_(new QStackedLayout(this))
    , empty_(new QWidget(this))
    , reading_(new QWidget(this))
    , content_(new QWidget(this))
{
    // The empty preview.
    auto *emptyLayout = new QVBoxLayout(empty_);
    emptyLayout->setContentsMargins(24, 24, 24, 24);
    emptyLayout->setSpacing(8);
    emptyLayout->addStretch(1);
    emptyLayout->addWidget(iconLabel(Icon::description, 64, theme::withAlpha(theme::primary(), 0.45), empty_),
                           0, Qt::AlignHCenter);
    emptyLayout->addSpacing(6);
    auto *title = plainLabel(QStringLiteral("Добавьте файлы стенограмм для просмотра."),
                             theme::font(17, QFont::DemiBold), theme::text(), empty_);
    title->setAlignment(Qt::AlignCenter);
    title->setWordWrap(true);
    emptyLayout->addWidget(title);
    auto *formats =
        plainLabel(QStringLiteral("Поддерживаются файлы .nuv"), theme::font(13), theme::textFaint(), empty_);
    formats->setAlignment(Qt::AlignCenter);
    emptyLayout->addWidget(formats);
    emptyLayout->addSpacing(10);
    auto *choose = new RingedButton(QStringLiteral("Выбрать файлы"), empty_, 20);
    choose->setIcon(makeIcon(Icon::add, theme::primary()));
    choose->setObjectName(QStringLiteral("chooseFilesButton"));
    choose->setCursor(Qt::PointingHandCursor);
    choose->setMinimumHeight(40);
    choose->setIconSize(QSize(18, 18));
    choose->setFont(theme::font(14, QFont::DemiBold));
    choose->setStyleSheet(QStringLiteral("QPushButton { color: %1; border: 1px solid %2; border-radius: 20px;"
                                         " padding: 0 20px; background: transparent; }"
                                         "QPushButton:hover { background: %3; }")
                              .arg(theme::primary().name(), theme::outline().name(),
                                   theme::withAlpha(theme::primary(), 0.07).name(QColor::HexArgb)));
    connect(choose, &QPushButton::clicked, this, [this] { state_.addSourceFiles(); });
    emptyLayout->addWidget(choose, 0, Qt::AlignHCenter);
    emptyLayout->addSpacing(6);
    auto *drop = plainLabel(QStringLiteral("…или перетащите их прямо в это окно"), theme::font(13),
                            theme::textFaint(), empty_);
    drop->setAlignment(Qt::AlignCenter);
    emptyLayout->addWidget(drop);
    emptyLayout->addStretch(1);

    // The reading state while nothing is shown yet.
    auto *readingLayout = new QVBoxLayout(reading_);
    readingLayout->setContentsMargins(24, 24, 24, 24);
    readingLayout->setSpacing(8);
    readingLayout->addStretch(1);
    readingLayout->addWidget(new Spinner(36, theme::primary(), reading_), 0, Qt::AlignHCenter);
    readingLayout->addSpacing(10);
    readingTitle_ = plainLabel(QString(), theme::font(17, QFont::DemiBold), theme::text(), reading_);
    readingTitle_->setAlignment(Qt::AlignCenter);
    readingTitle_->setAccessibleDescription(QStringLiteral("Чтение стенограмм"));
    readingLayout->addWidget(readingTitle_);
    readingNames_ = new ElidedLabel(QString(), reading_);
    readingNames_->setFont(theme::font(13));
    readingNames_->setColor(theme::textFaint());
    readingNames_->setAccessibleDescription(QStringLiteral("Читаемые файлы"));
    readingLayout->addWidget(readingNames_, 0, Qt::AlignHCenter);
    readingLayout->addStretch(1);

    // The current-file bar above the list.
    fileBar_ = new QWidget(content_);
    fileBar_->setObjectName(QStringLiteral("currentFileBar"));
    auto *bar = new QHBoxLayout(fileBar_);
    bar->setContentsMargins(kSideMargin + 2, 4, kSideMargin, 8);
    bar->setSpacing(10);
    fileBadge_ = new NumberBadge(fileBar_);
    bar->addWidget(fileBadge_);
    fileTitle_ = new ElidedLabel(QString(), fileBar_);
    fileTitle_->setFont(theme::font(14, QFont::DemiBold));
    fileTitle_->setAccessibleDescription(QStringLiteral("Текущий файл"));
    bar->addWidget(fileTitle_, 1);
    fileLines_ = plainLabel(QString(), theme::font(13), theme::textFaint(), fileBar_);
    fileLines_->setAccessibleDescription(QStringLiteral("Число строк"));
    bar->addWidget(fileLines_);
    moveUp_ = new TinyIconButton(Icon::arrowUpward, QStringLiteral("Переместить выше"), fileBar_);
    moveDown_ = new TinyIconButton(Icon::arrowDownward, QStringLiteral("Переместить ниже"), fileBar_);
    remove_ = new TinyIconButton(Icon::close, QStringLiteral("Убрать из обработки"), fileBar_);
    bar->addWidget(moveUp_);
    bar->addWidget(moveDown_);
    bar->addWidget(remove_);

    // The reading state above the list of what is shown already.
    readingLine_ = new QWidget(content_);
    readingLine_->setObjectName(QStringLiteral("readingLine"));
    auto *line = new QHBoxLayout(readingLine_);
    line->setContentsMargins(kSideMargin + 6, 6, kSideMargin, 0);
    line->setSpacing(8);
    line->addWidget(new Spinner(14, theme::primary(), readingLine_));
    readingLineText_ = new ElidedLabel(QString(), readingLine_);
    readingLineText_->setFont(theme::font(13, QFont::Medium));
    readingLineText_->setColor(theme::textMuted());
    readingLineText_->setAccessibleDescription(QStringLiteral("Чтение стенограмм"));
    line->addWidget(readingLineText_, 1);
    readingLine_->hide();

    auto *contentLayout = new QVBoxLayout(content_);
    contentLayout->setContentsMargins(0, 0, 0, 0);
    contentLayout->setSpacing(0);
    contentLayout->addWidget(fileBar_);
    contentLayout->addWidget(divider(content_));
    contentLayout->addWidget(readingLine_);
    contentLayout->addSpacing(6);
    contentLayout->addWidget(list_, 1);

    // The empty preview and the reading state scroll in a frame too low to
    // show them whole.
    emptyPage_ = plainScrollArea(empty_, this);
    // The stack holds the scroll areas and not the bare pages, so comparisons with its current
    // widget must use emptyPage_ and readingPage_.
    readingPage_ = plainScrollArea(reading_, this);
    stack_->addWidget(emptyPage_);
    stack_->addWidget(readingPage_);
    stack_->addWidget(content_);

    connect(list_, &TranscriptListView::addFilesRequested, this, [this] { state_.addSourceFiles(); });
    connect(list_, &TranscriptListView::scrolled, this, [this] { updateCurrentFile(); });
    // The keys scroll as the operator's own scrolling does.
    connect(list_, &TranscriptListView::keyboardMoved, this, [this] {
        pinnedFile_ = -1;
        // The move has already scrolled the list while a file could still be pinned, and that
        // signal was then passed over. With the pin gone, the current file is worked out once
        // more.
        updateCurrentFile();
    });
    // The operator scrolls (wheel, scroll bar): the current file follows the
    // top of the list again.
    connect(list_->verticalScrollBar(), &QAbstractSlider::actionTriggered, this,
            [this] { pinnedFile_ = -1; });
    connect(&state_, &PostprocessingScreenState::searchRevealRequested, this,
            [this](qsizetype segment, int number) {
                // After the views have followed the state update.
                QTimer::singleShot(0, this, [this, segment, number] { revealSegment(segment, number); });
            });
    connect(&state_, &PostprocessingScreenState::currentFileUpdateRequested, this, [this] {
        // A pinned file holds the current file in place against scrolling; it is released at once,
        // while the new reading of the list waits for the event loop.
        pinnedFile_ = -1;
        QTimer::singleShot(0, this, [this] { updateCurrentFile(); });
    });
    connect(&state_, &PostprocessingScreenState::sourceFileRevealRequested, this, [this](int file) {
        // Pinned before the delayed call, so scrolling in between cannot choose another file. A
        // short last file may never reach the top of the view, and without the pin the file above
        // it would become current.
        pinnedFile_ = file;
        QTimer::singleShot(0, this, [this, file] { revealFile(file); });
    });
    refresh();
}

QString TranscriptPreview::readingText() const
{
    return readingTitle_->text();
}

bool TranscriptPreview::readingShown() const
{
    // Asks for the hidden flag and not for visibility, so the answer does not depend on whether
    // the preview itself is on screen.
    return stack_->currentWidget() == readingPage_ || !readingLine_->isHidden();
}

// Fills both places that can show the reading state, the page of its own and the line above the
// list. refresh() chooses the page; here just the line is shown or hidden.
void TranscriptPreview::refreshReading()
{
    const QStringList &paths = state_.readingSourcePaths();
    if (paths.isEmpty()) {
        // Hidden, they would still be read out by assistive technology.
        readingLine_->hide();
        setLabelText(readingTitle_, QString());
        readingNames_->setText(QString());
        readingLineText_->setText(QString());
        return;
    }
    const QString title =
        paths.size() == 1 ? QStringLiteral("Читаем стенограмму…") : QStringLiteral("Читаем стенограммы…");
    QStringList names;
    for (const QString &path : paths)
        names.append(paths::basename(path));
    const QString joined = names.join(QStringLiteral(", "));
    setLabelText(readingTitle_, title);
    readingNames_->setText(joined);
    readingLineText_->setText(title + QStringLiteral(" ") + joined);
    // The line is for files being added to a list that is already shown; with an empty list the
    // reading page says the same.
    readingLine_->setVisible(!state_.sourceFiles().isEmpty());
}

// Brings the widgets in line with the state and can be called at any time. It does the least that
// is needed: a rebuild for a new list of files, a new measuring for a new search text, a repaint
// for another active hit.
void TranscriptPreview::refresh()
{
    const QList<SourceTranscriptFile> &files = state_.sourceFiles();
    refreshReading();
    // The page first: the list takes its width before it lays out its rows.
    stack_->setCurrentWidget(!files.isEmpty()                         ? content_
                             : !state_.readingSourcePaths().isEmpty() ? readingPage_
                                                                      : emptyPage_);
    if (model_->revision() != state_.sourceFilesRevision()) {
        // The rebuild sets the list back to the top, and the scroll signal from that would make
        // the first file current. updateCurrentFile() does nothing while this flag is set.
        rebuilding_ = true;
        model_->rebuild();
        rebuilding_ = false;
        // Rows rebuilt just now were measured with the present search, so recording it here saves
        // a second round of measuring below.
        searchText_ = state_.searchMatchesQuery();
        activeMatch_ = state_.activeSearchMatch();
    }
    if (state_.searchMatchesQuery() != searchText_) {
        searchText_ = state_.searchMatchesQuery();
        activeMatch_ = state_.activeSearchMatch();
        list_->invalidateMeasurements();
    } else if (state_.activeSearchMatch() != activeMatch_) {
        // The active hit differs in colour alone, so the heights stay valid and a repaint is
        // enough.
        activeMatch_ = state_.activeSearchMatch();
        list_->viewport()->update();
    }
    if (files.isEmpty())
        return;
    const int count = int(files.size());
    // The state's index is held within the list, which has at least one file here, so files.at()
    // cannot run past the end.
    const int index = std::clamp(state_.currentFileIndex(), 0, count - 1);
    const SourceTranscriptFile &file = files.at(index);
    fileBadge_->setText(QString::number(index + 1));
    fileBadge_->setAccessibleName(QString::number(index + 1));
    fileTitle_->setText(QStringLiteral("Файл ") + QString::number(index + 1) + QStringLiteral(" из ")
                        + QString::number(count) + QStringLiteral(" · ") + paths::basename(file.path));
    fileLines_->setText(linesCountLabel(file.lineCount()));
    fileLines_->setAccessibleName(fileLines_->text());
    layOutNow(fileBar_);
    // The handlers hold the index of this moment, so they must be set again after every change of
    // the order or the current file. The first file gets no action for moving up, the last none
    // for moving down.
    if (index > 0)
        moveUp_->setOnPressed([this, index] { state_.moveSourceFile(index, -1); });
    else
        moveUp_->setOnPressed({});
    if (index < count - 1)
        moveDown_->setOnPressed([this, index] { state_.moveSourceFile(index, 1); });
    else
        moveDown_->setOnPressed({});
    remove_->setOnPressed([this, index] { state_.removeSourceFile(index); });
}

void TranscriptPreview::revealSegment(qsizetype segment, int requestNumber)
{
    // The call was queued, and a newer search step may have followed. Of several requests waiting
    // in the queue, just the one with the latest number scrolls the list.
    if (requestNumber != state_.searchRevealRequest())
        return;
    if (model_->revision() != state_.sourceFilesRevision())
        refresh();
    const int row = model_->rowOfSegment(segment);
    if (row < 0)
        return;
    // The reveal should carry the current file along, so an earlier pin must not hold it.
    pinnedFile_ = -1;
    list_->revealRow(row, kRevealFraction, isVisible() ? kRevealDurationMs : 0);
}

void TranscriptPreview::revealFile(int file)
{
    // The pin doubles as the ticket of the request: if the operator has scrolled since, or another
    // file was asked for, this call is out of date.
    if (file != pinnedFile_)
        return;
    if (model_->revision() != state_.sourceFilesRevision())
        refresh();
    const int row = model_->rowOfFile(file);
    if (row >= 0)
        list_->revealRow(row, 0, 0);
}

// Passes the file at the top of the list on to the state. It holds back while a file is pinned and
// while the rows are being rebuilt or lag behind the state, since their file numbers would then
// belong to an old list.
void TranscriptPreview::updateCurrentFile()
{
    if (rebuilding_ || pinnedFile_ >= 0 || state_.sourceFiles().isEmpty()
        || model_->revision() != state_.sourceFilesRevision())
        return;
    state_.setCurrentFileIndex(list_->fileAtTop(kCurrentFileReach));
}

} // namespace nuv
