/*
 * Holds the state of the template editor apart from its dialog: the document's lines, the marked
 * results and questions areas, the current step and the messages. Steps 1 and 2 mark the areas by
 * clicks on lines, step 3 saves, and the file step lies outside as number 0. An area is a start
 * with an optional end, and a missing end means insertion above the start. Operations change the
 * fields and then call notify(); texts, chips and markers are computed from the fields on request.
 * Reading settings, asking questions and writing go through the host, and closeRequested() follows
 * a successful save or the choice of another document.
 */
#include "template_editor_state.h"

#include "base/background_work.h"
#include "base/errors.h"
#include "base/path_rules.h"
#include "base/unicode_text.h"
#include "workspace/workspace_text.h"

#include <QPointer>

namespace nuv {
namespace {

// Both limits count UTF-16 code units of trimmed text, without the ellipsis.
constexpr qsizetype kInsertionSnippetLimit = 160;
constexpr qsizetype kRangeSnippetLimit = 240;
const QString kEllipsis = QStringLiteral("…");

// The first `limit` code units, never ending in half a surrogate pair.
QString leftWhole(const QString &text, qsizetype limit)
{
    if (text.size() <= limit)
        return text;
    // With a limit of 160 and the first half of a pair at index 159, the cut moves to 159 and the
    // whole character is left out.
    qsizetype cut = limit;
    if (cut > 0 && text[cut - 1].isHighSurrogate())
        --cut;
    return text.left(cut);
}

// Indexes start at 0 and shown lines at 1. Widening first keeps the addition from overflowing at
// the largest int.
QString lineNumber(int index)
{
    return QString::number(qint64(index) + 1);
}

} // namespace

TemplateEditorState::TemplateEditorState(TemplateEditorHost &host, TemplateEditorSetup setup, QObject *parent)
    : QObject(parent)
    , host_(host)
    , sourcePath_(std::move(setup.sourcePath))
    , blocks_(std::move(setup.inspection.blocks))
    , existing_(std::move(setup.existing))
    , name_(std::move(setup.name))
{
    // Areas found in the document become the starting marks. They can still be read here because
    // only the blocks, not the ranges, were moved out of the inspection.
    if (const auto &results = setup.inspection.resultsRange) {
        resultsStart_ = results->start;
        resultsEnd_ = results->end;
    }
    if (const auto &questions = setup.inspection.questionsRange) {
        questionsStart_ = questions->start;
        questionsEnd_ = questions->end;
        // A questions area already in the file counts as a decision, so its chip shows as done and
        // leaving for another file asks first.
        questionsEnabled_ = true;
        questionsDecided_ = true;
    }
}

TemplateEditorState::~TemplateEditorState() = default;

// ---------------------------------------------------------------------------
// Derived values

std::optional<DocxBlockRange> TemplateEditorState::effectiveResults() const
{
    if (!resultsStart_)
        return std::nullopt;
    // An insertion is written as an empty range whose end is one less than its start: start 4
    // without an end gives {4, 3}. Labels, tints, overlap tests and validation rely on this form.
    return DocxBlockRange{*resultsStart_, resultsEnd_.value_or(*resultsStart_ - 1)};
}

std::optional<DocxBlockRange> TemplateEditorState::effectiveQuestions() const
{
    // Switching the questions off hides the area even if its marks are still set.
    if (!questionsEnabled_ || !questionsStart_)
        return std::nullopt;
    return DocxBlockRange{*questionsStart_, questionsEnd_.value_or(*questionsStart_ - 1)};
}

std::optional<DocxBlockRange> TemplateEditorState::effectiveArea(TemplateArea area) const
{
    return area == TemplateArea::results ? effectiveResults() : effectiveQuestions();
}

// A table counts as text even when its text is empty, since replacing it loses content too. The
// range is clipped to the document, and an insertion covers no lines, so it gives false.
bool TemplateEditorState::rangeHasText(const DocxBlockRange &range) const
{
    for (int i = std::max(range.start, 0); i <= range.end && i < blockCount(); ++i) {
        const DocxTemplateBlock &block = blocks_[i];
        if (block.kind == DocxBlockKind::table || !trimmed(block.text).isEmpty())
            return true;
    }
    return false;
}

bool TemplateEditorState::containsUnsupported(const DocxBlockRange &range) const
{
    for (int i = std::max(range.start, 0); i <= range.end && i < blockCount(); ++i) {
        if (blocks_[i].kind == DocxBlockKind::unsupported)
            return true;
    }
    return false;
}

QString TemplateEditorState::areaModeLabel(const DocxBlockRange &range)
{
    if (range.end < range.start)
        return QStringLiteral("Вставка: над строкой ") + lineNumber(range.start);
    if (range.end == range.start)
        return QStringLiteral("Замещение: строка ") + lineNumber(range.start);
    return QStringLiteral("Замещение: строки ") + lineNumber(range.start) + QStringLiteral("–")
           + lineNumber(range.end);
}

std::optional<QString> TemplateEditorState::areaNote(const DocxBlockRange &range) const
{
    if (range.end >= range.start && rangeHasText(range))
        return QStringLiteral("Область содержит текст: он будет замещён вставляемым содержимым.");
    return std::nullopt;
}

QString TemplateEditorState::snippet(const DocxBlockRange &range) const
{
    if (range.end < range.start) {
        // An insertion reads the block at its start, so the index is checked before the access;
        // the replacement branch below clips its loop instead.
        if (range.start < 0 || range.start >= blockCount())
            return QStringLiteral("Область стоит после последней строки документа: отметьте её заново.");
        const QString text = trimmed(blocks_[range.start].text);
        if (text.isEmpty())
            return QStringLiteral("Контейнер встанет над пустой строкой.");
        const QString shown =
            text.size() > kInsertionSnippetLimit ? leftWhole(text, kInsertionSnippetLimit) + kEllipsis : text;
        return QStringLiteral("Контейнер встанет над строкой: «") + shown + QStringLiteral("»");
    }
    QStringList taken;
    qsizetype total = 0;
    for (int i = std::max(range.start, 0); i <= range.end && i < blockCount(); ++i) {
        const QString text = trimmed(blocks_[i].text);
        if (text.isEmpty())
            continue;
        taken << text;
        total += text.size();
        // Stops once there is enough to fill the excerpt, so a long area is not joined whole. The
        // joining blanks are not in the total: two lines of 120 make 241 and get cut.
        if (total >= kRangeSnippetLimit)
            break;
    }
    if (taken.isEmpty())
        return QStringLiteral("Текста в области нет.");
    const QString joined = taken.join(QLatin1Char(' '));
    return joined.size() > kRangeSnippetLimit ? leftWhole(joined, kRangeSnippetLimit) + kEllipsis : joined;
}

QString TemplateEditorState::headerNote() const
{
    return paths::basename(sourcePath_) + QStringLiteral(" · ") + linesCountLabel(blockCount());
}

QList<TemplateEditorChip> TemplateEditorState::chips() const
{
    const bool results = effectiveResults().has_value();
    // Done means decided, and then either switched off or marked; questions switched on without a
    // start leave the chip open.
    const bool questionsDone = questionsDecided_ && (!questionsEnabled_ || effectiveQuestions().has_value());
    // The order must match the step numbers, because goToStep() uses the number as an index into
    // this list. Steps 2 and 3 open only once the results area is marked.
    return {
        {QStringLiteral("Файл"), 0, true, true, false},
        {QStringLiteral("Результаты"), 1, true, results, step_ == 1},
        {QStringLiteral("Вопросы"), 2, results, questionsDone, step_ == 2},
        {QStringLiteral("Сохранение"), 3, results, false, step_ == 3},
    };
}

// Goes from the least to the most complete state: a document without lines, no start, a start
// alone, a full range. It reads the raw marks and not the effective range, because a missing end
// needs its own advice.
TemplateAreaBanner TemplateEditorState::areaBanner(TemplateArea area) const
{
    const bool isResults = area == TemplateArea::results;
    const std::optional<int> start = isResults ? resultsStart_ : questionsStart_;
    const std::optional<int> end = isResults ? resultsEnd_ : questionsEnd_;
    if (blocks_.isEmpty())
        return {QString::fromUtf16(kNoLinesToMark), std::nullopt};
    if (!start) {
        return {isResults ? QStringLiteral("Отметьте строку в отчете, над которой будет вставлен контейнер с "
                                           "результатами.")
                          : QStringLiteral("Отметьте строку в отчете, над которой будет вставлен блок "
                                           "проверочных вопросов."),
                std::nullopt};
    }
    if (!end) {
        const QString what = isResults ? QStringLiteral("Контейнер будет вставлен над ней")
                                       : QStringLiteral("Вопросы будут вставлены над ней");
        return {QStringLiteral("Начало: строка ") + lineNumber(*start) + QStringLiteral(". ") + what
                    + QStringLiteral(", текст не изменится. Отметьте строку конца, чтобы заменить диапазон "
                                     "целиком, — или переходите дальше."),
                std::nullopt};
    }
    // Both areas share one note field, so it goes only to the banner of the area whose step is
    // open.
    const bool currentArea = (isResults && step_ == 1) || (!isResults && step_ == 2);
    return {areaModeLabel(DocxBlockRange{*start, *end}) + QLatin1Char('.'),
            currentArea ? noteText_ : std::nullopt};
}

TemplateAreaCard TemplateEditorState::areaCard(TemplateArea area) const
{
    const bool isResults = area == TemplateArea::results;
    TemplateAreaCard card;
    card.title = isResults ? QStringLiteral("Область «Результаты»") : QStringLiteral("Область «Вопросы»");
    const std::optional<DocxBlockRange> range = effectiveArea(area);
    if (!range) {
        card.value = isResults ? QStringLiteral("Не размечена") : QStringLiteral("Не добавлена");
        return card;
    }
    card.value = areaModeLabel(*range);
    card.snippet = snippet(*range);
    card.warning = areaNote(*range);
    return card;
}

// Step 2 can be left without a questions area, because next() then switches the questions off.
// Step 3 is the last.
bool TemplateEditorState::canGoNext() const
{
    return step_ == 2 || (step_ == 1 && effectiveResults().has_value());
}

bool TemplateEditorState::showsPreview() const
{
    return step_ == 1 || (step_ == 2 && questionsEnabled_);
}

std::optional<TemplateArea> TemplateEditorState::tintOf(int index) const
{
    // An insertion such as {4, 3} contains no index, so it tints nothing and shows only through
    // its marker. Should the areas overlap, results win.
    const auto contains = [index](const std::optional<DocxBlockRange> &range) {
        return range && range->start <= index && index <= range->end;
    };
    if (contains(effectiveResults()))
        return TemplateArea::results;
    if (contains(effectiveQuestions()))
        return TemplateArea::questions;
    return std::nullopt;
}

// Uses the same conditions as clickLine(), so the lines offered for a click are those on which a
// click marks something.
bool TemplateEditorState::isTappable(int index) const
{
    if (index < 0 || index >= blockCount() || blocks_[index].kind == DocxBlockKind::unsupported)
        return false;
    return step_ == 1 || (step_ == 2 && questionsEnabled_);
}

QList<TemplateAreaMarker> TemplateEditorState::markersAbove(int index) const
{
    // A list, since both areas may start at the same line. An unset start is an empty optional and
    // equals no index.
    QList<TemplateAreaMarker> markers;
    if (resultsStart_ == index) {
        markers.append({resultsEnd_ ? QStringLiteral("НАЧАЛО · СЮДА БУДУТ ПОДСТАВЛЕНЫ РЕЗУЛЬТАТЫ")
                                    : QStringLiteral("ВСТАВКА · КОНТЕЙНЕР БУДЕТ ЗДЕСЬ (НАД СТРОКОЙ)"),
                        TemplateArea::results});
    }
    if (questionsStart_ == index) {
        markers.append({questionsEnd_ ? QStringLiteral("НАЧАЛО · СЮДА БУДУТ ПОДСТАВЛЕНЫ ВОПРОСЫ")
                                      : QStringLiteral("ВСТАВКА · ВОПРОСЫ БУДУТ ЗДЕСЬ (НАД СТРОКОЙ)"),
                        TemplateArea::questions});
    }
    return markers;
}

// A one-line area has its start marker above and its end marker below the same line.
QList<TemplateAreaMarker> TemplateEditorState::markersBelow(int index) const
{
    QList<TemplateAreaMarker> markers;
    if (resultsEnd_ == index)
        markers.append({QStringLiteral("КОНЕЦ · РЕЗУЛЬТАТЫ"), TemplateArea::results});
    if (questionsEnd_ == index)
        markers.append({QStringLiteral("КОНЕЦ · ВОПРОСЫ"), TemplateArea::questions});
    return markers;
}

// ---------------------------------------------------------------------------
// Operations

void TemplateEditorState::clearLines()
{
    errorText_.reset();
    noteText_.reset();
}

// One routine for both areas: the first click sets the start, the second the end, and a third
// starts over. A refused end leaves the marks as they were and only sets the error, so the
// operator can simply click another line.
void TemplateEditorState::markArea(std::optional<int> &start, std::optional<int> &end,
                                   const std::optional<DocxBlockRange> &other, int index)
{
    if (start && !end) {
        const int first = *start;
        if (index < first) {
            errorText_ = QStringLiteral("Конец области должен быть после её начала.");
        } else if (containsUnsupported(DocxBlockRange{first, index})) {
            errorText_ = QStringLiteral("Область содержит неподдерживаемый элемент.");
        } else if (other && !(other->end < first || index < other->start)) {
            // The areas are apart if one ends before the other starts. With an insertion {6, 5} as
            // the other area, marking 4–8 is refused, since 5 < 4 and 8 < 6 both fail; 6–8 passes
            // through 5 < 6, and 4–5 through 5 < 6 on the other side.
            errorText_ = QStringLiteral("Области не должны пересекаться.");
        } else {
            end = index;
            noteText_ = areaNote(DocxBlockRange{first, index});
        }
        return;
    }
    start = index;
    // Without an end the area is an insertion again until the next click.
    end.reset();
}

void TemplateEditorState::clickLine(int index)
{
    if (index < 0 || index >= blockCount() || blocks_[index].kind == DocxBlockKind::unsupported)
        return;
    // Old messages go first, as markArea() may set a new error or note that has to survive.
    clearLines();
    if (step_ == 1)
        markArea(resultsStart_, resultsEnd_, effectiveQuestions(), index);
    else if (step_ == 2 && questionsEnabled_)
        markArea(questionsStart_, questionsEnd_, effectiveResults(), index);
    notify();
}

void TemplateEditorState::resetResults()
{
    resetArea(TemplateArea::results);
}

void TemplateEditorState::resetQuestions()
{
    resetArea(TemplateArea::questions);
}

// Only the marks go. Whether questions are switched on and decided stays as it was, so after a
// reset of that area its step still expects a line or a skip.
void TemplateEditorState::resetArea(TemplateArea area)
{
    if (area == TemplateArea::results) {
        resultsStart_.reset();
        resultsEnd_.reset();
    } else {
        questionsStart_.reset();
        questionsEnd_.reset();
    }
    clearLines();
    notify();
}

void TemplateEditorState::goToStep(int number)
{
    // The range test comes before the lookup, since at() needs a valid index. Number 0, the file,
    // is not a step here and is handled by tapChip().
    if (number < 1 || number > 3 || number == step_ || !chips().at(number).reachable)
        return;
    step_ = number;
    clearLines();
    notify();
}

QCoro::Task<> TemplateEditorState::tapChip(int number)
{
    if (number == 0)
        co_await restartAtFileStep();
    else
        goToStep(number);
}

void TemplateEditorState::next()
{
    if (step_ == 1) {
        if (!effectiveResults())
            return;
        step_ = 2;
    } else if (step_ == 2) {
        // Going on with the questions on but unmarked means skipping them. They are switched off
        // and the choice recorded; otherwise validateForSave() would demand an area.
        if (questionsEnabled_ && !questionsStart_) {
            questionsEnabled_ = false;
            questionsDecided_ = true;
            questionsStart_.reset();
            questionsEnd_.reset();
        }
        step_ = 3;
    } else {
        return;
    }
    clearLines();
    notify();
}

QCoro::Task<> TemplateEditorState::back()
{
    if (step_ == 1) {
        co_await restartAtFileStep();
        co_return;
    }
    // Only steps 2 and 3 get here, so the step does not fall below 1.
    --step_;
    clearLines();
    notify();
}

// Turns the questions on without marking a line or changing the step. With clearError false, an
// error already shown stays.
void TemplateEditorState::addQuestionsArea(bool clearError)
{
    questionsEnabled_ = true;
    questionsDecided_ = true;
    if (clearError)
        errorText_.reset();
    notify();
}

QCoro::Task<> TemplateEditorState::restartAtFileStep()
{
    // The dialog may close and take this object with it during either wait, so self is tested
    // before a member is touched again.
    QPointer<TemplateEditorState> self(this);
    // The question is asked only when there is something to lose: a marked results start or a
    // decision on the questions.
    if (resultsStart_ || questionsDecided_) {
        QString title = QStringLiteral("Заменить файл?");
        QString text = QStringLiteral("Замена файла сбросит размеченные области.");
        QString action = QStringLiteral("Заменить");
        const bool replace = co_await host_.confirm(std::move(title), std::move(text), std::move(action));
        if (!self || !replace)
            co_return;
    }
    std::optional<QString> current = sourcePath_;
    std::optional<int> lines = blockCount();
    const std::optional<QString> chosen = co_await host_.showFileStep(std::move(current), lines);
    // Choosing the same file again keeps the editor and its marks.
    if (!self || !chosen || *chosen == sourcePath_)
        co_return;
    // The new document is not loaded here. The path is left for openDocxTemplateEditor(), which
    // opens a fresh editor on it once this one has closed.
    replacementPath_ = chosen;
    notify();
    emit closeRequested();
}

// Returns the first problem found, or nothing when the marks can be saved. The results area is
// proven to exist before the later checks dereference it.
std::optional<QString> TemplateEditorState::validateForSave() const
{
    if (trimmed(name_).isEmpty())
        return QStringLiteral("Укажите название шаблона.");
    const std::optional<DocxBlockRange> results = effectiveResults();
    if (!results)
        return QStringLiteral("Отметьте область «Результаты»: минимум одну строку.");
    const std::optional<DocxBlockRange> questions = effectiveQuestions();
    if (questionsEnabled_ && !questions)
        return QStringLiteral("Отметьте область «Вопросы» или пропустите шаг.");
    // The rules the marking of the file follows, in its order.
    if (questions && results->overlaps(*questions))
        return QStringLiteral("Области «Результаты» и «Вопросы» не должны пересекаться.");
    const auto outside = [this](const DocxBlockRange &range) {
        return range.start < 0 || range.end < range.start - 1 || range.start >= blockCount()
               || range.end >= blockCount();
    };
    if (outside(*results) || (questions && outside(*questions)))
        return QStringLiteral("Выбранная область выходит за документ.");
    if (containsUnsupported(*results) || (questions && containsUnsupported(*questions)))
        return QStringLiteral("Область содержит элемент, который пока нельзя заменять.");
    return std::nullopt;
}

QCoro::Task<> TemplateEditorState::save()
{
    // A second request during a running write is dropped, not queued.
    if (saving_)
        co_return;
    std::optional<QString> problem = validateForSave();
    const QString name = trimmed(name_);
    // The host looks at the name only when the marks are in order, so an earlier problem is not
    // replaced by a later one.
    if (!problem)
        problem = host_.templateNameProblem(name, existing_);
    if (problem) {
        errorText_ = problem;
        notify();
        co_return;
    }
    // Fixed before the wait: the result handed out later is the one that was written, even if name
    // or marks change meanwhile.
    const TemplateEditorResult result{name, *effectiveResults(), effectiveQuestions()};
    QPointer<TemplateEditorState> self(this);
    // openDocxTemplateEditor() keeps the editor alive while this is set, so it has to be cleared
    // before notify() on success and on failure alike, or that wait would not end.
    saving_ = true;
    errorText_.reset();
    notify();
    std::optional<QString> written;
    std::optional<QString> failure;
    try {
        written = co_await host_.writeTemplate(sourcePath_, result, existing_);
    } catch (...) {
        failure = QStringLiteral("Не удалось сохранить шаблон: ") + cleanError(std::current_exception());
    }
    if (!self)
        co_return;
    saving_ = false;
    if (failure) {
        // The editor stays open with its marks, so the save can be tried again.
        errorText_ = failure;
        notify();
        co_return;
    }
    // Result and path are set only after a successful write; openDocxTemplateEditor() takes the
    // two together as the sign that a template was saved.
    result_ = result;
    savedPath_ = written;
    notify();
    emit closeRequested();
}

// Writes a sample report from the current marks in the background and then opens it. Nothing is
// saved as a template, and the editor stays open. Writing and opening are caught separately,
// because a sample that exists but did not open must still be named to the operator.
QCoro::Task<> TemplateEditorState::createAndOpenPreview()
{
    const std::optional<DocxBlockRange> results = effectiveResults();
    // A sample needs at least the results area, and only one is made at a time.
    if (!results || previewBusy_)
        co_return;
    const std::optional<DocxBlockRange> questions = effectiveQuestions();
    QPointer<TemplateEditorState> self(this);
    previewBusy_ = true;
    errorText_.reset();
    noteText_ = QStringLiteral("Создаем пример отчета…");
    notify();
    std::optional<QString> failure;
    QString sample;
    try {
        // The request carries values taken now, so clicks during the writing do not alter the
        // sample and the background work does not read the editor.
        SampleReportRequest request;
        request.previewFolder = host_.previewFolder();
        request.sourcePath = sourcePath_;
        request.results = *results;
        request.questions = questions;
        request.templateName = trimmed(name_);
        request.msecsSinceEpoch = host_.currentMSecsSinceEpoch();
        request.presentation = host_.reportPresentation();
        auto work = [service = host_.templateService(), request] {
            return writeSampleReport(service, request);
        };
        auto writing = runInBackground(std::move(work));
        sample = co_await writing;
    } catch (...) {
        failure =
            QStringLiteral("Не удалось создать или открыть пример: ") + cleanError(std::current_exception());
    }
    // A closed editor leaves the sample where it is and shows nothing.
    if (!self)
        co_return;
    if (!failure) {
        // The opener tells whether the document opened; either way the
        // operator learns where the sample is, to find it again.
        const QString where = QStringLiteral("\nФайл примера: ") + sample;
        try {
            co_await host_.openDocument(sample);
        } catch (const AppError &error) {
            // The message of an AppError is shown without a prefix; other failures get one in
            // front of their cleaned text.
            failure = error.message() + where;
        } catch (...) {
            failure =
                QStringLiteral("Не удалось открыть пример: ") + cleanError(std::current_exception()) + where;
        }
        if (!self)
            co_return;
        if (!failure)
            noteText_ = QStringLiteral("Пример открыт в Word. После проверки вернитесь сюда, чтобы изменить "
                                       "области или сохранить шаблон.")
                        + where;
    }
    // Reached after success and failure alike while the editor exists, so the preview can be asked
    // for again.
    previewBusy_ = false;
    if (failure) {
        // On failure the progress note must go, or it would stand beside the error. On success it
        // has already been replaced by the text on the opened sample.
        noteText_.reset();
        errorText_ = failure;
    } else {
        errorText_.reset();
    }
    notify();
}

} // namespace nuv
