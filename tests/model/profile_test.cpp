/*
 * Exercises processing profiles in memory first (parsing, JSON output, completeness, topic blocks,
 * file names) and then as files in a temporary directory. Parsing keeps white space as it stands
 * and writing trims it, so the two directions are tested apart. Faults of content are told by the
 * message of a FormatException, faults of the file itself by a FileSystemException.
 */
#include "model/models.h"

#include "base/errors.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include "support/native_path.h"
#include "support/qt_printers.h"

#include <gtest/gtest.h>

#include <filesystem>

using namespace nuv;

namespace {

// The message shows how far parsing got: kSchema for a wrong version or a missing or wrongly typed
// topics list, kTopic for an element of a version 2 list that is not an object.
const QString kSchema = QStringLiteral("Неподдерживаемая схема профиля.");
const QString kTopic = QStringLiteral("Некорректная тема профиля.");

// Returns a marker equal to neither expected message when parsing succeeds, so a wrongly accepted
// document fails the comparison. An exception of another type passes through and fails the test.
QString fromJsonError(const char *json)
{
    try {
        ProcessingProfile::fromJson(QStringLiteral("/p/a.json"), OrderedJson::parse(json));
    } catch (const FormatException &error) {
        return error.message();
    }
    return QStringLiteral("(no error)");
}

// The path is a fixed placeholder, so tests that use this helper must not depend on it.
ProcessingProfile profileOf(const char *name, QList<ProcessingTopic> topics)
{
    return {
        .path = QStringLiteral("/p/a.json"), .name = QString::fromUtf8(name), .topics = std::move(topics)};
}

TEST(ProcessingProfile, RejectsOtherSchemasAndTopicsThatAreNotObjects)
{
    struct Case {
        const char *json;
        const QString &message;
    };
    // The version is judged before the elements: version 1 with a string as its topic gives
    // kSchema, while the same fault under version 2 gives kTopic. One bad element rejects the
    // whole list, even after a good one.
    const Case cases[] = {
        {R"({"version":"2","topics":[]})", kSchema},
        {R"({"topics":[]})", kSchema},
        {R"({"version":3,"topics":[]})", kSchema},
        {R"({"version":2.5,"topics":[]})", kSchema},
        {R"({"version":2})", kSchema},
        {R"({"version":2,"topics":{}})", kSchema},
        {R"({"version":2,"topics":null})", kSchema},
        {R"({"version":1,"topics":["not an object"]})", kSchema},
        {R"([2])", kSchema},
        {R"({"version":2,"topics":["topic"]})", kTopic},
        {R"({"version":2,"topics":[{"name":"a"},5,{}]})", kTopic},
        {R"({"version":2,"topics":[null]})", kTopic},
    };
    for (const Case &c : cases)
        EXPECT_EQ(fromJsonError(c.json), c.message) << c.json;
}

TEST(ProcessingProfile, ReadsValuesAsTextWithoutTrimming)
{
    // Version 2.0 counts as 2, though 2.5 is refused above, and the unknown member "extra" is
    // ignored.
    const ProcessingProfile profile = ProcessingProfile::fromJson(
        QStringLiteral("/p//x/../Профиль.json"),
        OrderedJson::parse(R"({"version":2.0,"name":" Проверка ","extra":1,"topics":[
            {"name":" Тема 1 ","note":5},{"name":null},{"note":"только аннотация"},{"name":true,"note":" n "}]})"));
    // The doubled slash collapses and "x/.." cancels out, so the stored path is the cleaned one in
    // the platform's form.
    EXPECT_EQ(profile.path, test::nativePath("/p/Профиль.json"));
    EXPECT_EQ(profile.name, " Проверка ");
    // The number 5 becomes "5" and true becomes "true"; null and a missing member both become an
    // empty string.
    const QList<ProcessingTopic> expected = {
        {" Тема 1 ", "5"}, {"", ""}, {"", "только аннотация"}, {"true", " n "}};
    EXPECT_EQ(profile.topics, expected);

    // An empty topics list is a valid schema, but the profile is not complete and both blocks
    // render as empty text.
    const ProcessingProfile empty = ProcessingProfile::fromJson(
        QStringLiteral("/p/e.json"), OrderedJson::parse(R"({"version":2,"topics":[]})"));
    EXPECT_EQ(empty.name, "");
    EXPECT_TRUE(empty.topics.isEmpty());
    EXPECT_FALSE(empty.isComplete());
    EXPECT_EQ(renderTopicsBlock(empty), "");
    EXPECT_EQ(renderReportTopicsBlock(empty), "");
}

TEST(ProcessingProfile, WritesTrimmedValuesInOrder)
{
    // The blank topic name is trimmed to "" but its entry stays, so its note is not lost on
    // saving.
    const ProcessingProfile profile = profileOf(" Имя ", {{" A ", " x "}, {" ", "note of a blank topic"}});
    EXPECT_EQ(QString::fromUtf8(encodeAppJson(profile.toJson())), QStringLiteral(R"({
  "version": 2,
  "name": "Имя",
  "topics": [
    {
      "name": "A",
      "note": "x"
    },
    {
      "name": "",
      "note": "note of a blank topic"
    }
  ]
})"));
    EXPECT_EQ(encodeAppJson(profileOf("", {}).toJson()),
              "{\n  \"version\": 2,\n  \"name\": \"\",\n  \"topics\": []\n}");
}

TEST(ProcessingProfile, IsCompleteWithANameAndANamedTopic)
{
    // One named topic is enough, even beside a blank one and without a note.
    EXPECT_TRUE(profileOf("P", {{"", "n"}, {" t ", ""}}).isComplete());
    EXPECT_FALSE(profileOf("   ", {{"t", ""}}).isComplete());
    // A no-break space counts as blank, and a note does not make up for the missing name.
    EXPECT_FALSE(profileOf("P", {{" \u00A0", "note"}}).isComplete());
    EXPECT_FALSE(profileOf("P", {}).isComplete());
}

TEST(ProcessingProfile, TopicBlocks)
{
    const ProcessingProfile profile =
        profileOf("P", {{" A ", " x "}, {"B", "  "}, {"  ", "hidden"}, {"C", "y"}, {"D", ""}});
    // Blocks are joined by an empty line. A topic without a note still ends its name with a line
    // break, so "B\n" plus the separator gives three breaks before C. The topic with a blank name
    // is dropped together with its note.
    EXPECT_EQ(renderTopicsBlock(profile), "A\nАннотация: x\n\nB\n\n\nC\nАннотация: y\n\nD\n");
    EXPECT_EQ(renderReportTopicsBlock(profile), "A\n\nB\n\nC\n\nD");
}

TEST(ProcessingProfile, SafeFileNames)
{
    // Runs of white space, control characters, forbidden characters and underscores shrink to one
    // "_", which is cut at both ends: "_a_ :_b_" gives "a_b". If nothing remains the name is
    // "profil". Windows device names get a leading "_", judged by the part before the dot, so
    // "Aux.backup" is caught while "com10" and "console" are not.
    const std::pair<const char16_t *, const char16_t *> cases[] = {
        {u"Профиль: Тест 1", u"профиль_тест_1.json"},
        {u"<>:\"/\\|?*", u"profil.json"},
        {u" \t\u3000 ", u"profil.json"},
        {u"___", u"profil.json"},
        {u"A  B", u"a_b.json"},
        {u"a b", u"a_b.json"},
        {u"_a_ :_b_", u"a_b.json"},
        {u"x\u00A0\u2007\u202F\uFEFFy\u0001z", u"x_y_z.json"},
        {u"v1.2 final.", u"v1.2_final..json"},
        {u"ΣΩ", u"σω.json"},
        {u"con", u"_con.json"},
        {u"NUL", u"_nul.json"},
        {u"Aux.backup", u"_aux.backup.json"},
        {u"com1", u"_com1.json"},
        {u"LPT9", u"_lpt9.json"},
        {u"prn ", u"_prn.json"},
        {u"con?", u"_con.json"}, // the trailing "_" goes, exposing the device name
        {u"console", u"console.json"},
        {u"com10", u"com10.json"},
        {u"lpt", u"lpt.json"},
    };
    for (const auto &[name, expected] : cases)
        EXPECT_EQ(safeProfileFileName(QString::fromUtf16(name)), QString::fromUtf16(expected))
            << QString::fromUtf16(name).toStdString();
}

// ---------------------------------------------------------------------------
// Profile files

class ProfileFiles : public testing::Test {
protected:
    // Replaces p.json on each call. The QFile is closed when the function returns, so the content
    // is on disk before the caller reads it. EXPECT is used because ASSERT needs a function that
    // returns void.
    QString write(const QByteArray &content)
    {
        const QString path = dir_.filePath(QStringLiteral("p.json"));
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(content);
        return path;
    }

    QTemporaryDir dir_;
};

TEST_F(ProfileFiles, RoundTripThroughTheFile)
{
    // The test does not create "folder", so writing has to make the missing parent directory.
    const QString path = dir_.filePath(QStringLiteral("folder/профиль.json"));
    const ProcessingProfile profile = {
        .path = test::nativePath(path), .name = "Профиль", .topics = {{"Тема", "Аннотация"}, {"Б", ""}}};
    writeProcessingProfileFile(path, profile);
    EXPECT_EQ(readProcessingProfileFile(path), profile);
}

TEST_F(ProfileFiles, TextThatIsNotAnObjectCountsAsAnotherSchema)
{
    // The last text is well-formed with a valid version and topics list; only its 300 nested
    // arrays make it count as unreadable.
    const QByteArray contents[] = {"", "[]", "{\"version\":2,", "\"text\"",
                                   "{\"version\":2,\"topics\":[],\"x\":" + QByteArray(300, '[')
                                       + QByteArray(300, ']') + "}"};
    for (const QByteArray &content : contents) {
        try {
            readProcessingProfileFile(write(content));
            ADD_FAILURE() << content.left(40).toStdString();
        } catch (const FormatException &error) {
            EXPECT_EQ(error.message(), kSchema);
        }
    }
    // The byte 0xFF cannot occur in UTF-8, so this fails as a file fault and not as a wrong
    // schema.
    EXPECT_THROW(readProcessingProfileFile(write("{\"name\":\"\xFF\"}")), FileSystemException);
    EXPECT_THROW(readProcessingProfileFile(dir_.filePath(QStringLiteral("missing.json"))),
                 FileSystemException);
}

TEST_F(ProfileFiles, WritingReplacesTheFileInsteadOfOverwritingIt)
{
    // A hard link to the old file keeps the old content only when the new
    // content went into a new file that was renamed into place.
    const QString path = write("{\"old\": true}");
    const QString link = dir_.filePath(QStringLiteral("link.json"));
    std::filesystem::create_hard_link(path.toStdString(), link.toStdString());
    // The path argument decides where the profile goes, not the path held in the profile.
    writeProcessingProfileFile(path, profileOf("P", {{"t", ""}}));

    QFile old(link);
    ASSERT_TRUE(old.open(QIODevice::ReadOnly));
    EXPECT_EQ(old.readAll(), "{\"old\": true}");
    EXPECT_EQ(readProcessingProfileFile(path).name, "P");
    // The two files are p.json and link.json.
    EXPECT_EQ(QDir(dir_.path()).entryList(QDir::Files).size(), 2) << "no temporary file left";
}

} // namespace
