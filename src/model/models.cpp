/*
 * Turns transcript files in the NUV line format and JSON processing profiles into in-memory
 * models, searches the transcript text, and renders profiles back to JSON, file names or text
 * blocks. A transcript is read line by line: a light event parser judges each line, the first
 * object line must be the header, and later lines either become segments or have their numbers
 * collected for a warning. A profile passes a schema check before its topics are read; its texts
 * are trimmed where they are used or written, not on loading. A wrong header or profile schema
 * throws FormatException, while a single bad transcript line is only reported.
 */
#include "models.h"

#include "base/app_json.h"
#include "base/background_work.h"
#include "base/errors.h"
#include "base/path_rules.h"
#include "base/unicode_text.h"

#include <QFileInfo>
#include <QSet>

#include <algorithm>
#include <string_view>

namespace nuv {
namespace {

// ---------------------------------------------------------------------------
// Transcript reading

const QString kUnclearMarker = QStringLiteral("[неразборчиво]");

// Reads one line as a stream of JSON events and keeps only what the reader
// needs, without building the whole value: whether it is an object, whether
// it has a "_meta" member, and the plain values of the members that carry
// text and speaker. Nesting deeper than kMaxJsonDepth ends the parse as a
// failure.
class TranscriptLineSax final : public nlohmann::json_sax<OrderedJson> {
public:
    bool isObject() const { return isObject_; }
    bool hasMeta() const { return hasMeta_; }
    // A text or speaker member holds an array or object.
    bool hasNestedMember() const { return hasNestedMember_; }
    // The plain text and speaker members, as an object.
    const OrderedJson &members() const { return members_; }

    // Scalars of each type go through value(). A null is stored as well, so that firstMemberText
    // can pass over it to the next member name.
    bool null() override { return value(nullptr); }
    bool boolean(bool v) override { return value(v); }
    bool number_integer(number_integer_t v) override { return value(v); }
    bool number_unsigned(number_unsigned_t v) override { return value(v); }
    bool number_float(number_float_t v, const string_t &) override { return value(v); }
    bool string(string_t &v) override { return value(std::move(v)); }
    bool binary(binary_t &) override { return value(nullptr); }

    bool start_object(std::size_t) override
    {
        // Must run before open() raises depth_: only the outermost value starts at depth 0, so an
        // object inside a top-level array does not count.
        isObject_ = isObject_ || depth_ == 0;
        return open();
    }
    bool start_array(std::size_t) override { return open(); }
    bool end_object() override { return close(); }
    bool end_array() override { return close(); }

    bool key(string_t &name) override
    {
        // Depth 1 means a direct member of the outermost object. In {"a":{"text":"x"}} the key
        // "text" arrives at depth 2 and is ignored.
        if (depth_ != 1)
            return true;
        hasMeta_ = hasMeta_ || name == "_meta";
        // Set anew for each direct member, and cleared once its value begins, so key_ is used only
        // for the value that directly follows it.
        wanted_ = name == "text" || name == "transcript" || name == "content" || name == "speaker"
                  || name == "speaker_id" || name == "speakerId";
        if (wanted_)
            key_ = std::move(name);
        return true;
    }

    // Returning false makes sax_parse report failure instead of throwing, so the reader can note
    // the line number and go on.
    bool parse_error(std::size_t, const std::string &, const nlohmann::detail::exception &) override
    {
        return false;
    }

private:
    template <typename T> bool value(T &&v)
    {
        if (depth_ == 1 && wanted_)
            members_[key_] = OrderedJson(std::forward<T>(v)); // a repeated member: the last one counts
        wanted_ = false;
        return true;
    }

    // Entered for objects and arrays alike. wanted_ is dropped here, so scalars inside a nested
    // value are not mistaken for the member's own value; returning false at too great a depth
    // stops the parser.
    bool open()
    {
        if (depth_ == 1 && wanted_)
            hasNestedMember_ = true;
        wanted_ = false;
        return ++depth_ <= kMaxJsonDepth;
    }

    bool close()
    {
        --depth_;
        return true;
    }

    int depth_ = 0;
    bool isObject_ = false;
    bool hasMeta_ = false;
    bool hasNestedMember_ = false;
    bool wanted_ = false;
    std::string key_;
    OrderedJson members_ = OrderedJson::object();
};

// The version is compared as a double, so both 1 and 1.0 pass, while the string "1" does not.
// Further members of "_meta" have no influence.
bool isTranscriptHeader(const OrderedJson &object)
{
    const OrderedJson *meta = jsonMember(object, "_meta");
    if (meta == nullptr || !meta->is_object())
        return false;
    const OrderedJson *format = jsonMember(*meta, "format");
    const OrderedJson *version = jsonMember(*meta, "version");
    return format != nullptr && format->is_string() && *format == "nuv_transcript" && version != nullptr
           && version->is_number() && version->get<double>() == 1.0;
}

// The first of the members that is present and not null, as text, trimmed.
QString firstMemberText(const OrderedJson &object, std::initializer_list<const char *> keys)
{
    for (const char *key : keys) {
        // The first member that yields text ends the search even when trimming leaves nothing, so
        // an empty result does not mean that the later names were tried.
        if (std::optional<QString> text = jsonMemberAsText(object, key))
            return trimmed(*text);
    }
    return {};
}

QString joinedNumbers(const QList<qsizetype> &numbers)
{
    QStringList texts;
    texts.reserve(numbers.size());
    for (qsizetype number : numbers)
        texts.append(QString::number(number));
    return texts.join(QStringLiteral(", "));
}

// ---------------------------------------------------------------------------
// Profiles

const QString kUnsupportedProfileSchema = QStringLiteral("Неподдерживаемая схема профиля.");

QString memberTextOrEmpty(const OrderedJson &object, const char *key)
{
    return jsonMemberAsText(object, key).value_or(QString());
}

// White space that a profile file name turns into "_".
bool isFileNameSpace(char16_t c)
{
    // U+0085 is settled before isTrimSpace is asked, so inside a profile name it stays as it is.
    return c == 0x85 ? false : isTrimSpace(c);
}

bool isForbiddenInFileName(char16_t c)
{
    return c < 0x20 || QStringView(u"<>:\"/\\|?*").contains(QChar(c));
}

// Windows opens a device instead of a file for these names, whatever
// extension follows them.
bool isWindowsDeviceName(const QString &name)
{
    // Built once, all in lower case: 4 fixed names plus 2 ports with 13 suffixes each, 30 in all.
    // The caller must therefore pass a lower-cased name.
    static const QStringList devices = [] {
        QStringList list = {QStringLiteral("con"), QStringLiteral("prn"), QStringLiteral("aux"),
                            QStringLiteral("nul")};
        for (const QString &port : {QStringLiteral("com"), QStringLiteral("lpt")}) {
            for (const QChar suffix : QString::fromUtf16(u"0123456789¹²³"))
                list.append(port + suffix);
        }
        return list;
    }();
    // Only the part before the first dot is compared: "con.backup" matches through "con",
    // "console" does not.
    return devices.contains(name.section(u'.', 0, 0));
}

// A transcript's extension: from the last dot of the file name on, a dot at
// its very start included (a file named ".nuv" is a transcript).
QString transcriptExtension(const QString &path)
{
    // "a.b.NUV" gives ".NUV"; a name without a dot gives an empty string, which the reader
    // refuses.
    const QString name = paths::basename(path);
    const qsizetype dot = name.lastIndexOf(u'.');
    return dot < 0 ? QString() : name.mid(dot);
}

} // namespace

bool TranscriptSegment::isUnclear() const
{
    // The whole trimmed text must be the marker, in either letter case; a marker amid other words
    // does not count.
    return toLowerFull(trimmed(text)) == kUnclearMarker;
}

SourceTranscriptFile SourceTranscriptFile::reindexed() const
{
    return SourceTranscriptFile{.path = path, .format = QStringLiteral("NUV"), .segments = segments};
}

// Works synchronously on the calling thread; readSourceTranscriptFile is the variant that goes
// through the background. A path that does not exist passes the file-kind check and is left to
// forEachUtf8FileLine.
SourceTranscriptReadResult readSourceTranscriptFileNow(const QString &path)
{
    if (toLowerFull(transcriptExtension(path)) != u".nuv")
        throw FormatException(QStringLiteral("Поддерживаются только файлы стенограмм NUV."));
    // A FIFO, a device or a folder under that name is refused before it is
    // opened: opening or reading one may never end.
    if (const QFileInfo info(path); info.exists() && !info.isFile())
        throw FileSystemException(QStringLiteral("Не удалось открыть файл"), path,
                                  info.isDir() ? QStringLiteral("это папка, а не файл")
                                               : QStringLiteral("это не обычный файл"));

    QList<TranscriptSegment> segments;
    QList<qsizetype> linesWithoutText;
    bool headerSeen = false;
    // A first object line that is no header fails the read, but only once
    // the rest of the file has proved to be UTF-8: an undecodable file is a
    // file-system failure wherever its fault lies.
    bool notATranscript = false;
    // Speaker labels repeat: each distinct one is stored once.
    QSet<QString> speakers;
    forEachUtf8FileLine(path, [&](qsizetype number, std::string_view line) {
        if (notATranscript)
            return;
        line = trimmedUtf8(line);
        if (line.empty())
            return;
        TranscriptLineSax sax;
        if (!OrderedJson::sax_parse(line.begin(), line.end(), &sax) || !sax.isObject()) {
            linesWithoutText.append(number);
            return;
        }
        // The header, and members that hold arrays or objects, need the whole value.
        std::optional<OrderedJson> whole;
        // Ordinary segment lines skip this second parse, since the members collected by the event
        // parser suffice. The header needs it because "_meta" is not among those members.
        if (!headerSeen || sax.hasNestedMember())
            whole = parseJson(line);
        // Binds to whole or to the parser's own object without copying, so both must outlive every
        // use of object below.
        const OrderedJson &object = whole ? *whole : sax.members();
        if (!headerSeen) {
            notATranscript = !isTranscriptHeader(object);
            headerSeen = true;
            return;
        }
        // A second header-like line after the first is reported as lacking text, even if it does
        // carry some.
        if (sax.hasMeta()) {
            linesWithoutText.append(number);
            return;
        }
        QString text = firstMemberText(object, {"text", "transcript", "content"});
        if (text.isEmpty()) {
            linesWithoutText.append(number);
            return;
        }
        // Decoding reserves room for every byte; only what the text needs is kept.
        text.squeeze();
        QString speaker = firstMemberText(object, {"speaker", "speaker_id", "speakerId"});
        if (speaker.isEmpty())
            speaker = QStringLiteral("0");
        // The segment takes its label from the set, so equal labels share one string buffer
        // through Qt's implicit sharing. The iterator is taken again from insert(), because
        // inserting may rehash the set and invalidate the old one.
        auto known = speakers.constFind(speaker);
        if (known == speakers.cend()) {
            speaker.squeeze();
            known = speakers.insert(speaker);
        }
        segments.append({.speaker = *known, .text = std::move(text), .lineNumber = number});
    });
    if (notATranscript)
        throw FormatException(
            QStringLiteral("Файл не является стенограммой NUV или имеет неподдерживаемую версию."));
    // Reached when no line parsed as an object, which covers an empty file as well as one holding
    // only broken lines.
    if (!headerSeen)
        throw FormatException(QStringLiteral("Файл стенограммы NUV пуст или поврежден."));

    const QString name = paths::basename(path);
    SourceTranscriptReadResult result;
    // Here result.file stays unassigned and the skip warning stands alone; the collected line
    // numbers are not listed.
    if (segments.isEmpty()) {
        result.warnings.append(
            QStringLiteral("Файл \"%1\" пропущен: не найдено ни одной строки с текстом.").arg(name));
        return result;
    }
    if (!linesWithoutText.isEmpty()) {
        result.warnings.append(
            QStringLiteral("Файл \"%1\" может содержать ошибки, отсутствует поле \"text\" в строках: %2.")
                .arg(name, joinedNumbers(linesWithoutText)));
    }
    segments.squeeze();
    result.file = SourceTranscriptFile{
        .path = paths::normalize(path), .format = QStringLiteral("NUV"), .segments = std::move(segments)};
    return result;
}

// The path is taken by value because a coroutine keeps its parameters in its frame: the caller's
// string may be gone before the reading ends. The lambda holds its own copy too.
QCoro::Task<SourceTranscriptReadResult> readSourceTranscriptFile(QString path)
{
    auto reading = runInBackground([path] { return readSourceTranscriptFileNow(path); });
    co_return co_await reading;
}

// Matches are case-insensitive, do not overlap, and have an exclusive end. Searching "aa" in "aaa"
// gives only 0 to 2, since the search resumes at 2 and the one remaining character is too short.
QList<TranscriptTextMatch> findTranscriptTextMatches(const QList<TranscriptSegment> &segments,
                                                     const QString &query, std::stop_token stop)
{
    QList<TranscriptTextMatch> matches;
    const QString needle = toLowerFull(trimmed(query));
    // An empty needle would be found at each offset without moving it forward, and the inner loop
    // would not end.
    if (needle.isEmpty())
        return matches;
    QString text; // one buffer for the lower-cased texts of all segments
    constexpr qsizetype kStopCheckEvery = 256;
    for (qsizetype index = 0; index < segments.size(); ++index) {
        // The token is looked at for segments 0, 256, 512 and so on. A stopped search returns what
        // it has found so far, so the caller must consult the token to tell a partial list from a
        // full one.
        if (index % kStopCheckEvery == 0 && stop.stop_requested())
            break;
        toLowerFullInto(segments.at(index).text, text);
        qsizetype offset = 0;
        // The sizes are signed, so a text shorter than the needle gives a negative bound and the
        // loop is skipped.
        while (offset <= text.size() - needle.size()) {
            const qsizetype found = QStringView(text).indexOf(needle, offset);
            if (found < 0)
                break;
            matches.append({.segmentIndex = index, .start = found, .end = found + needle.size()});
            offset = found + needle.size();
        }
    }
    return matches;
}

// ---------------------------------------------------------------------------
// Processing profiles

OrderedJson ProcessingTopic::toJson() const
{
    // Both members are written even when empty, and trimming affects only the output, not the
    // topic in memory.
    return {{"name", trimmed(name).toStdString()}, {"note", trimmed(note).toStdString()}};
}

ProcessingProfile ProcessingProfile::fromJson(const QString &filePath, const OrderedJson &json)
{
    const OrderedJson *version = jsonMember(json, "version");
    const OrderedJson *topics = jsonMember(json, "topics");
    // The version may be 2 or 2.0 but not the string "2". An empty topics array is accepted;
    // isComplete() is what tells such a profile from a usable one.
    if (version == nullptr || !version->is_number() || version->get<double>() != 2.0 || topics == nullptr
        || !topics->is_array())
        throw FormatException(kUnsupportedProfileSchema);

    ProcessingProfile profile{.path = paths::normalize(filePath), .name = memberTextOrEmpty(json, "name")};
    for (const OrderedJson &topic : *topics) {
        // One topic that is not an object rejects the whole profile, whereas a missing name or
        // note merely becomes empty.
        if (!topic.is_object())
            throw FormatException(QStringLiteral("Некорректная тема профиля."));
        profile.topics.append(
            {.name = memberTextOrEmpty(topic, "name"), .note = memberTextOrEmpty(topic, "note")});
    }
    return profile;
}

OrderedJson ProcessingProfile::toJson() const
{
    OrderedJson topicList = OrderedJson::array();
    for (const ProcessingTopic &topic : topics)
        topicList.push_back(topic.toJson());
    return {{"version", 2}, {"name", trimmed(name).toStdString()}, {"topics", std::move(topicList)}};
}

bool ProcessingProfile::isComplete() const
{
    // Topics without a name do no harm as long as at least one other has a name; notes play no
    // part.
    return !trimmed(name).isEmpty() && std::ranges::any_of(topics, [](const ProcessingTopic &topic) {
        return !trimmed(topic.name).isEmpty();
    });
}

ProcessingProfile readProcessingProfileFile(const QString &path)
{
    const QByteArray bytes = readUtf8File(path);
    const std::optional<OrderedJson> json = parseJson(std::string_view(bytes.constData(), bytes.size()));
    // Broken JSON and a non-object root give the same error as a wrong version. The check must
    // precede the dereference of json.
    if (!json || !json->is_object())
        throw FormatException(kUnsupportedProfileSchema);
    return ProcessingProfile::fromJson(path, *json);
}

void writeProcessingProfileFile(const QString &path, const ProcessingProfile &profile)
{
    // The path argument alone decides where the file goes; profile.path is not consulted.
    writeAppJsonFile(path, profile.toJson());
}

// Each run of spaces, forbidden characters and underscores becomes one "_". For example, "Plan:
// A/b?" becomes "Plan_A_b_", loses its last underscore and ends as "plan_a_b.json". Different
// names can give the same file name: "a b" and "a_b" both yield "a_b.json".
QString safeProfileFileName(const QString &profileName)
{
    QString name;
    bool lastWasUnderscore = false;
    for (const QChar c : trimmed(profileName)) {
        const bool underscore =
            c == u'_' || isForbiddenInFileName(c.unicode()) || isFileNameSpace(c.unicode());
        if (underscore && lastWasUnderscore)
            continue;
        name.append(underscore ? QChar(u'_') : c);
        lastWasUnderscore = underscore;
    }
    // Runs are already collapsed, so removing one underscore at each end is enough.
    if (name.startsWith(u'_'))
        name.remove(0, 1);
    if (name.endsWith(u'_'))
        name.chop(1);
    // Lower-casing must come before the device check, whose list is lower-case, and the guarding
    // "_" must be added after the stripping above, which would remove it. "CON" becomes
    // "_con.json", and a name with nothing left becomes "profil.json".
    name = name.isEmpty() ? QStringLiteral("profil") : toLowerFull(name);
    if (isWindowsDeviceName(name))
        name.prepend(u'_');
    return name + QStringLiteral(".json");
}

QString renderTopicsBlock(const ProcessingProfile &profile)
{
    QStringList blocks;
    for (const ProcessingTopic &topic : profile.topics) {
        const QString name = trimmed(topic.name);
        if (name.isEmpty())
            continue;
        const QString note = trimmed(topic.note);
        // A topic without a note keeps a trailing line break, so two empty lines separate it from
        // the next one, against one empty line after a topic with a note.
        blocks.append(note.isEmpty() ? name + u'\n' : name + QStringLiteral("\nАннотация: ") + note);
    }
    return blocks.join(QStringLiteral("\n\n"));
}

// Gives the names alone, leaving the notes out, with one empty line between them; without named
// topics the result is empty.
QString renderReportTopicsBlock(const ProcessingProfile &profile)
{
    QStringList names;
    for (const ProcessingTopic &topic : profile.topics) {
        const QString name = trimmed(topic.name);
        if (!name.isEmpty())
            names.append(name);
    }
    return names.join(QStringLiteral("\n\n"));
}

} // namespace nuv
