/*
 * Holds the editable drafts of a processing profile and turns them into a profile file. The
 * constructor copies the topics into shared drafts and keeps a second copy by value, against which
 * hasChanges compares. save runs validate first, then derives the path from the name, refuses a
 * name taken by another file, writes the new file and removes the old one after a rename. Failures
 * in that path become the error text instead of leaving save as exceptions. Folder creation,
 * existence checks, writing and removal go through the replaceable ProfileFileOperations.
 */
#include "editors/profile_editor_state.h"

#include "base/errors.h"
#include "base/path_rules.h"
#include "base/unicode_text.h"
#include "model/app_config.h"
#include "workspace/workspace_text.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QPointer>

#include <algorithm>
#include <utility>

namespace nuv {

namespace profile_editor_text {

// cardNumber counts from 1, as the cards show it; validate adds 1 to its index.
QString annotationWithoutWording(int cardNumber)
{
    return QStringLiteral("Тема %1: укажите формулировку — аннотация без неё будет потеряна.")
        .arg(cardNumber);
}

QString nameTakenByUnlistedFile(const QString &path)
{
    return QStringLiteral("Это название занято файлом «%1», который не читается как профиль и поэтому не "
                          "показан в списке. Удалите или переименуйте этот файл либо выберите другое "
                          "название.")
        .arg(path);
}

QString duplicateWordings(int first, int second)
{
    return QStringLiteral("Формулировки тем %1 и %2 совпадают — темы должны быть уникальными.")
        .arg(first)
        .arg(second);
}

} // namespace profile_editor_text

namespace text = profile_editor_text;

ProfileFileOperations ProfileFileOperations::real()
{
    ProfileFileOperations files;
    // mkpath also creates missing parents and succeeds when the folder already exists, so repeated
    // saves pass.
    files.makeFolder = [](const QString &folder) { return QDir().mkpath(folder); };
    files.exists = [](const QString &path) { return QFileInfo::exists(path); };
    files.write = [](const QString &path, const ProcessingProfile &profile) {
        writeProcessingProfileFile(path, profile);
    };
    files.remove = [](const QString &path) {
        // A QFile object rather than the static remove, because its errorString() supplies the
        // system's reason for the exception.
        QFile file(path);
        if (!file.remove())
            throw FileSystemException(QStringLiteral("Не удалось удалить файл профиля."), path,
                                      file.errorString());
    };
    return files;
}

ProfileEditorState::ProfileEditorState(std::optional<ProcessingProfile> profile, QString profilesFolder,
                                       ProfileFileOperations files, QObject *parent)
    : QObject(parent)
    , profile_(std::move(profile))
    , folder_(profilesFolder.isEmpty() ? processingProfilesDirectory() : std::move(profilesFolder))
    , files_(std::move(files))
{
    if (profile_) {
        name_ = profile_->name;
        drafts_.reserve(profile_->topics.size());
        for (const ProcessingTopic &topic : profile_->topics)
            drafts_.append(std::make_shared<TopicDraft>(TopicDraft{topic.name, topic.note}));
    }
    // The editor has at least one card to show, also for a new profile or one without topics;
    // removeTopic keeps the same rule.
    if (drafts_.isEmpty())
        drafts_.append(std::make_shared<TopicDraft>());
    // The snapshot is taken after the blank card is added, otherwise an untouched new editor would
    // count as changed.
    initialName_ = name_;
    initialTopics_.reserve(drafts_.size());
    // Copied by value: a shared pointer would follow later edits and hide them from hasChanges.
    for (const TopicDraftPtr &draft : std::as_const(drafts_))
        initialTopics_.append(*draft);
}

bool ProfileEditorState::hasChanges() const
{
    if (name_ != initialName_ || drafts_.size() != initialTopics_.size())
        return true;
    // The equal sizes checked above make the shared index valid. The comparison goes by position
    // and without trimming, so a reordering or a trailing space is a change, and undoing it by
    // hand clears the change again.
    for (qsizetype i = 0; i < drafts_.size(); ++i) {
        if (drafts_[i]->name != initialTopics_[i].name || drafts_[i]->note != initialTopics_[i].note)
            return true;
    }
    return false;
}

ProfileEditorState::~ProfileEditorState() = default;

QString ProfileEditorState::title() const
{
    return isNew() ? text::kNewTitle : text::kEditTitle;
}

// The text goes into the draft object itself, so it stays with its card when the card moves. The
// list is unchanged, hence no listChanged.
void ProfileEditorState::setTopicName(const TopicDraftPtr &draft, const QString &text)
{
    if (draft)
        draft->name = text;
}

void ProfileEditorState::setTopicNote(const TopicDraftPtr &draft, const QString &text)
{
    if (draft)
        draft->note = text;
}

QString ProfileEditorState::topicsHeading() const
{
    return QStringLiteral("Список проверочных тем (%1)").arg(topicCount());
}

// Index 2 with the wording " Цены " gives "Тема 3 · Цены"; a blank wording gives just "Тема 3".
QString ProfileEditorState::cardTitle(int index, const QString &wording)
{
    const QString number = QStringLiteral("Тема %1").arg(index + 1);
    const QString name = trimmed(wording);
    return name.isEmpty() ? number : number + QStringLiteral(" · ") + name;
}

QString ProfileEditorState::cardTitle(int index) const
{
    if (index < 0 || index >= topicCount())
        return {};
    return cardTitle(index, drafts_[index]->name);
}

void ProfileEditorState::addTopic()
{
    drafts_.append(std::make_shared<TopicDraft>());
    emit listChanged();
}

void ProfileEditorState::moveUp(int index)
{
    if (!canMoveUp(index))
        return;
    // QList::move needs both positions inside the list, which is why the guard comes first.
    drafts_.move(index, index - 1);
    emit listChanged();
}

void ProfileEditorState::moveDown(int index)
{
    if (!canMoveDown(index))
        return;
    drafts_.move(index, index + 1);
    emit listChanged();
}

bool ProfileEditorState::deleteNeedsConfirmation(int index) const
{
    if (index < 0 || index >= topicCount())
        return false;
    const TopicDraft &draft = *drafts_[index];
    // A card holding only whitespace counts as empty and goes without a question.
    return !trimmed(draft.name).isEmpty() || !trimmed(draft.note).isEmpty();
}

QString ProfileEditorState::deleteConfirmationTitle(int index)
{
    return QStringLiteral("Удалить тему %1?").arg(index + 1);
}

QString ProfileEditorState::deleteConfirmationText()
{
    return QStringLiteral("Заполненные формулировка и аннотация будут потеряны.");
}

void ProfileEditorState::removeTopic(int index)
{
    // Also takes the -1 that deleteTopic passes on when its draft has left the list during the
    // question.
    if (index < 0 || index >= topicCount())
        return;
    drafts_.removeAt(index);
    if (drafts_.isEmpty())
        drafts_.append(std::make_shared<TopicDraft>());
    emit listChanged();
}

// Works with the draft rather than an index, since an index can go stale during the wait. If the
// card moves from position 2 to 0 while the question is open, the second indexOf finds it at 0.
// The pointer is taken by value, so the draft outlives the wait.
QCoro::Task<> ProfileEditorState::deleteTopic(TopicDraftPtr draft, ConfirmAction confirm)
{
    // The editor may be destroyed while the question is open; self is then null and no member may
    // be touched.
    QPointer<ProfileEditorState> self(this);
    const int index = indexOf(draft);
    if (index < 0)
        co_return;
    if (deleteNeedsConfirmation(index)) {
        const QString title = deleteConfirmationTitle(index);
        const QString body = deleteConfirmationText();
        const QString word = text::kDelete;
        const bool confirmed = co_await confirm(title, body, word);
        if (!confirmed || !self)
            co_return;
    }
    // The card may have moved while the question was open.
    removeTopic(indexOf(draft));
}

// Returns the first failure in a fixed order: missing name, annotation without wording, repeated
// wording, no topics at all. An empty result means save may go on.
std::optional<QString> ProfileEditorState::validate() const
{
    if (trimmed(name_).isEmpty())
        return text::kNameMissing;

    QList<QString> wordings;
    wordings.reserve(drafts_.size());
    for (int i = 0; i < topicCount(); ++i) {
        const QString wording = trimmed(drafts_[i]->name);
        if (wording.isEmpty() && !trimmed(drafts_[i]->note).isEmpty())
            return text::annotationWithoutWording(i + 1);
        // Blank wordings are kept too, so that a position in this list is still the card's index.
        wordings.append(wording);
    }

    // The first card (in order) whose wording returns on a later card, and
    // the first such later card.
    struct Occurrences {
        // Zero-based card indexes; -1 means not met yet.
        int first = -1;
        int second = -1;
    };
    QHash<QString, Occurrences> seen;
    seen.reserve(wordings.size());
    bool anyWording = false;
    QString key;
    for (int i = 0; i < wordings.size(); ++i) {
        if (wordings[i].isEmpty())
            continue;
        anyWording = true;
        // The lower-cased key makes wordings that differ only in letter case count as equal.
        toLowerFullInto(wordings[i], key);
        // operator[] inserts an entry with both indexes at -1 on first sight. A third or later
        // repeat changes nothing.
        Occurrences &entry = seen[key];
        if (entry.first < 0)
            entry.first = i;
        else if (entry.second < 0)
            entry.second = i;
    }
    int firstA = -1;
    int firstB = -1;
    // QHash iterates in no particular order, so the pair with the smallest first index is picked
    // explicitly. For the wordings A, B, b, a the entries are (0, 3) and (1, 2); the first wins
    // and the message names cards 1 and 4.
    for (const Occurrences &entry : std::as_const(seen)) {
        if (entry.second >= 0 && (firstA < 0 || entry.first < firstA)) {
            firstA = entry.first;
            firstB = entry.second;
        }
    }
    if (firstA >= 0)
        return text::duplicateWordings(firstA + 1, firstB + 1);

    if (!anyWording)
        return text::kNoTopics;
    return std::nullopt;
}

void ProfileEditorState::setError(const QString &text)
{
    errorText_ = text;
    emit errorTextChanged();
}

namespace {

// Whether the file reads as a profile, as the list reads the folder: a file
// that does not (damaged, of another version, a folder) is missing from the
// list while it still takes its name.
bool listsAsProfile(const QString &path)
{
    // Only the success of the read matters; the profile it returns is dropped.
    try {
        readProcessingProfileFile(path);
        return true;
    } catch (const std::exception &) {
        return false;
    }
}

} // namespace

bool ProfileEditorState::save()
{
    if (const std::optional<QString> failure = validate()) {
        setError(*failure);
        return false;
    }

    const QString profileName = trimmed(name_);
    QList<ProcessingTopic> topics;
    // Blank cards are left out. validate has already made sure that none of them carries an
    // annotation and that at least one wording remains.
    for (const TopicDraftPtr &draft : std::as_const(drafts_)) {
        const QString wording = trimmed(draft->name);
        if (!wording.isEmpty())
            topics.append(ProcessingTopic{wording, trimmed(draft->note)});
    }

    try {
        if (!files_.makeFolder(folder_))
            throw FileSystemException(QStringLiteral("Не удалось создать папку профилей."), folder_);
        const QString fileName = safeProfileFileName(profileName);
        // The length is counted in UTF-16 units on Windows and in UTF-8 bytes elsewhere. A hundred
        // Cyrillic letters count as 100 in the first case and 200 in the second.
        const qsizetype fileNameLength =
            paths::nativeStyle == paths::Style::Windows ? fileName.size() : fileName.toUtf8().size();
        if (fileNameLength > kMaxProfileFileNameLength)
            throw Exception(text::kNameTooLong);
        const QString target = paths::normalize(paths::join({folder_, fileName}));

        const bool rename = profile_ && !paths::isSamePlatformPath(profile_->path, target);
        // An earlier save may have written the target and then failed to remove the old file. The
        // retry must know that file as its own instead of reporting the name as taken.
        const bool ownFile = std::any_of(writtenPaths_.cbegin(), writtenPaths_.cend(), [&](const QString &p) {
            return paths::isSamePlatformPath(p, target);
        });
        // Saving an existing profile under its own path skips the check and overwrites the file.
        if ((isNew() || rename) && !ownFile && files_.exists(target))
            throw Exception(listsAsProfile(target) ? text::kNameTaken
                                                   : text::nameTakenByUnlistedFile(target));

        writeProfile(target, ProcessingProfile{target, profileName, topics});
        // Recorded right after the write, before the removal below can throw, so a retry finds it.
        writtenPaths_.append(target);

        // The new file stands before the old one goes, so a failure here
        // leaves both and never loses the profile.
        if (rename && files_.exists(profile_->path))
            files_.remove(profile_->path);

        // Reached only when every step has succeeded; after a failed removal the new file exists
        // but savedPath_ is not updated.
        savedPath_ = target;
    } catch (const std::exception &failure) {
        setError(cleanError(failure));
        return false;
    }
    // Emitted once savedPath_ is set, so receivers can read it.
    emit saved();
    return true;
}

void ProfileEditorState::writeProfile(const QString &target, const ProcessingProfile &profile)
{
    // Only FileSystemException is reworded; other exceptions pass unchanged to the handler in
    // save. When the failure names no path, the target stands in for it.
    try {
        files_.write(target, profile);
    } catch (const FileSystemException &failure) {
        // The writer's own words are technical; the operator reads ours, with
        // the path and the system's reason.
        throw FileSystemException(QStringLiteral("Не удалось записать файл профиля."),
                                  failure.path().isEmpty() ? target : failure.path(), failure.osError());
    }
}

} // namespace nuv
