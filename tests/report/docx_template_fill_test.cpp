/*
 * Fills Word templates, in which tagged content controls mark the places for results and
 * questions, and checks the text, look and structure of what comes out. FillTest carries the
 * common path: fill() writes a template from body XML and runs the export, and filledBody() parses
 * the output, makes the checks every filled document must pass and returns its body. Those nodes
 * live in the fixture's document_, which each filledBody() call loads anew, so nodes from an
 * earlier call must not be used after the next one. BadFills adds templates that must be refused
 * without leaving a file.
 */
#include "report/docx_template.h"

#include "base/errors.h"
#include "docx_test_support.h"
#include "support/qt_printers.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>

#include <iterator>

namespace nuv {
namespace {

using namespace test;

// The tags that mark the two areas. Some XML in this file spells polygraph.results out by hand, so
// a changed tag has to be changed there as well.
const QString kResults = QStringLiteral("polygraph.results");
const QString kQuestions = QStringLiteral("polygraph.questions");

// The text width that follows from a section is the page width less both margins: 11906 - 1701 -
// 850 = 9355. The placeholders are filled by number and not by position, so left goes to %2
// although %3 stands earlier in the XML.
QString sectionXml(int width, int left, int right)
{
    return QStringLiteral(
               "<w:sectPr><w:pgSz w:w=\"%1\" w:h=\"16838\"/><w:pgMar w:top=\"1134\" w:right=\"%3\" "
               "w:bottom=\"1134\" w:left=\"%2\"/></w:sectPr>")
        .arg(width)
        .arg(left)
        .arg(right);
}

// A paragraph with paragraph and run properties given as XML.
QString styledParagraphXml(const QString &text, const QString &paragraphProperties,
                           const QString &runProperties = {})
{
    // The three values go in with one arg() call, so a "%1" inside a value is not taken for a
    // placeholder. Without run properties the run still gets an rPr element, only an empty one.
    return QStringLiteral("<w:p><w:pPr>%1</w:pPr><w:r><w:rPr>%2</w:rPr><w:t>%3</w:t></w:r></w:p>")
        .arg(paragraphProperties, runProperties, text);
}

class FillTest : public testing::Test {
protected:
    QString path(const QString &name) const { return folder_.filePath(name); }

    // Fills a template made of the body XML; returns the output path.
    QString fill(const QString &body, const QString &results, const QString &questions = {})
    {
        // The file names are the same on every call, so a later fill in the same test replaces the
        // earlier template and output.
        const QString source = path(QStringLiteral("template.docx"));
        writeWordDocument(source, body);
        const QString output = path(QStringLiteral("out.docx"));
        // exportWithTemplate takes the questions before the results, the reverse of the order in
        // fill().
        service_.exportWithTemplate(output, questions, results, source);
        return output;
    }

    // The filled body, parsed and checked for schema order.
    pugi::xml_node filledBody(const QString &output, size_t controlsLeft = 0)
    {
        loadMainDocument(document_, output);
        expectSchemaOrder(document_);
        // A filled area loses its control and keeps only the content. Tests whose template has a
        // control that must survive pass the number of those.
        EXPECT_EQ(elements(document_, "sdt").size(), controlsLeft);
        // Nothing the filling kept aside on the way is left beside the root.
        EXPECT_EQ(std::distance(document_.children().begin(), document_.children().end()), 1);
        return elements(document_, "body")[0];
    }

    // Must stay above service_, whose initializer asks it for a path: members are initialised in
    // the order of their declaration.
    QTemporaryDir folder_;
    DocxTemplateService service_{folder_.filePath(QStringLiteral("templates"))};
    pugi::xml_document document_;
};

// Reads the grid of the given table only, through its direct child, so a table nested in a cell
// cannot mix its columns in.
QList<int> columnWidths(pugi::xml_node table)
{
    QList<int> widths;
    for (const pugi::xml_node column : elements(child(table, "tblGrid"), "gridCol"))
        widths << attributeValue(column, "w").toInt();
    return widths;
}

TEST_F(FillTest, BaseTemplateTakesReportAndTopics)
{
    const QString base = service_.ensureBaseTemplate(path(QStringLiteral("program")));
    const QString output = path(QStringLiteral("report.docx"));
    // Blank lines separate the topics, so each becomes a paragraph of its own.
    service_.exportWithTemplate(output, QStringLiteral("Тема 1\n\nТема 2\n\nТема 3"),
                                QStringLiteral("| Тема | Ответ |\n| --- | --- |\n| Алиби | Подтверждено |"),
                                base);
    const pugi::xml_node body = filledBody(output);
    // bodyLines gives a "[table]" line followed by one line per row. The empty string at the end
    // is the spacing paragraph behind the table.
    EXPECT_EQ(bodyLines(output),
              (QStringList{"Базовый шаблон", "Проверочные вопросы", "Тема 1", "Тема 2", "Тема 3",
                           "Результаты обработки", "[table]", "Тема | Ответ", "Алиби | Подтверждено", ""}));
    const auto paragraphs = elements(body, "p");
    // The topics take the look of the questions paragraph (style Normal).
    EXPECT_EQ(attributeValue(child(child(paragraphs[2], "pPr"), "pStyle"), "val"), QStringLiteral("Normal"));
    const pugi::xml_node table = elements(body, "tbl")[0];
    // The columns add up to 9360, the same total as in the table's own width below.
    EXPECT_EQ(columnWidths(table), (QList<int>{3120, 6240}));
    // Unlike a table in a plain Markdown export, this one has no tblInd.
    EXPECT_EQ(childNames(child(table, "tblPr")),
              (QStringList{"tblW", "tblBorders", "tblLayout", "tblCellMar"}));
    EXPECT_EQ(attributeValue(child(child(table, "tblPr"), "tblW"), "w"), QStringLiteral("9360"));
    const auto rows = elements(table, "tr");
    for (const pugi::xml_node run : elements(rows[0], "r"))
        EXPECT_TRUE(child(child(run, "rPr"), "b"));
    for (const pugi::xml_node run : elements(rows[1], "r"))
        EXPECT_FALSE(child(child(run, "rPr"), "b"));
    const auto cells = elements(rows[1], "tc");
    // A cell's width has to repeat that of its grid column, here the second one.
    EXPECT_EQ(attributeValue(child(child(cells[1], "tcPr"), "tcW"), "w"), QStringLiteral("6240"));
    EXPECT_EQ(childNames(child(cells[1], "tcPr")), (QStringList{"tcW", "vAlign"}));
}

TEST_F(FillTest, TextWidthComesFromTheSection)
{
    const QString table = QStringLiteral("| a | b | c |\n|---|---|---|\n| 1 | 2 | 3 |");
    // The same area serves all the cases, so only the section decides the widths.
    const QString area = areaXml(kResults, paragraphXml(QStringLiteral("x"), QStringLiteral("Body")));
    struct Case {
        QString section;
        QList<int> widths;
    };
    // The text width is split evenly and the last column takes the rest: 9355 gives 3118, 3118 and
    // 3119. The second page leaves 5000 - 2880 = 2120, but the columns add up to 4000, so a narrow
    // page is raised to that. No section means 9360. A left margin that is not a plain number
    // counts as 1440: 11906 - 1440 - 850 = 9616, hence 3205, 3205 and 3206.
    const Case cases[] = {
        {sectionXml(11906, 1701, 850), {3118, 3118, 3119}},
        {sectionXml(5000, 1440, 1440), {1333, 1333, 1334}},
        {QString(), {3120, 3120, 3120}},
        {sectionXml(11906, 1701, 850)
             .replace(QStringLiteral("w:left=\"1701\""), QStringLiteral("w:left=\"1.5in\"")),
         {3205, 3205, 3206}},
    };
    for (const Case &c : cases) {
        const pugi::xml_node body = filledBody(fill(area + c.section, table));
        EXPECT_EQ(columnWidths(elements(body, "tbl")[0]), c.widths) << c.section.toStdString();
    }
}

TEST_F(FillTest, NumberingBecomesTextPrefixes)
{
    // The counter runs on across a bullet, so "3. d" stays 3), but a paragraph or a table resets
    // it. The number in the Markdown is not used: "7. f" comes out as 1) because a new list starts
    // after the table.
    const QString output = fill(
        areaXml(kResults, paragraphXml(QStringLiteral("x"), QStringLiteral("Body"))),
        QStringLiteral("1. a\n2. b\n- c\n3. d\n\nабзац\n\n1. e\n\n| t | v |\n|---|---|\n| 1 | 2 |\n\n7. f"));
    const pugi::xml_node body = filledBody(output);
    EXPECT_EQ(bodyLines(output), (QStringList{"1) a", "2) b", "– c", "3) d", "абзац", "1) e", "[table]",
                                              "t | v", "1 | 2", "", "1) f"}));
    // The search also finds the paragraphs in table cells and the spacing paragraph, so these must
    // take the donor's style and carry no numbering as well.
    for (const pugi::xml_node paragraph : elements(body, "p")) {
        EXPECT_FALSE(child(child(paragraph, "pPr"), "numPr"));
        EXPECT_EQ(attributeValue(child(child(paragraph, "pPr"), "pStyle"), "val"), QStringLiteral("Body"));
    }
}

TEST_F(FillTest, RunsTakeTheDonorLook)
{
    // The donor is the template's own paragraph whose look the inserted text takes. Bold and
    // italic are set on its run to show that they are not passed on.
    const QString donor = styledParagraphXml(
        QStringLiteral("образец"), QStringLiteral("<w:pStyle w:val=\"Body\"/><w:jc w:val=\"both\"/>"),
        QStringLiteral("<w:rStyle w:val=\"Accent\"/><w:b/><w:i/><w:color w:val=\"123456\"/>"));
    const QString output = fill(areaXml(kResults, donor),
                                QStringLiteral("## Заголовок\n> цитата\n**жирный** и `код` и *курсив*"));
    const pugi::xml_node body = filledBody(output);
    const auto paragraphs = elements(body, "p");
    ASSERT_EQ(paragraphs.size(), 3u);
    QStringList looks;
    for (const pugi::xml_node run : elements(body, "r"))
        looks << childNames(child(run, "rPr")).join(u',') + QStringLiteral(":") + textOf(run);
    // Style and colour come from the donor, bold and italic from the Markdown alone. A heading
    // turns bold, a quote italic, and code gets no font of its own.
    EXPECT_EQ(looks, (QStringList{"rStyle,b,color:Заголовок", "rStyle,i,color:цитата",
                                  "rStyle,b,color:жирный", "rStyle,color: и ", "rStyle,color:код",
                                  "rStyle,color: и ", "rStyle,i,color:курсив"}));
    // Headings and quotes keep the donor's paragraph style and alignment and do not switch to
    // Heading2 or Quote.
    for (const pugi::xml_node paragraph : paragraphs)
        EXPECT_EQ(childNames(child(paragraph, "pPr")), (QStringList{"pStyle", "jc"}));
}

TEST_F(FillTest, LineBreaksInCellsSurviveRestyling)
{
    const QString donor = styledParagraphXml(QStringLiteral("d"), QStringLiteral("<w:jc w:val=\"left\"/>"),
                                             QStringLiteral("<w:color w:val=\"123456\"/>"));
    const pugi::xml_node body = filledBody(
        fill(areaXml(kResults, donor),
             QStringLiteral("| Тема | Содержание |\n| --- | --- |\n| Долги | нет.<br>Кредитов нет |")));
    // Row 1 is the one below the header, and its run 1 is the second cell, since the first cell
    // holds a single run.
    const pugi::xml_node run = elements(elements(body, "tr")[1], "r")[1];
    // The run properties are replaced while the text and the break after them stay in place. They
    // must remain the first child of the run.
    EXPECT_EQ(childNames(run), (QStringList{"rPr", "t", "br", "t"}));
    EXPECT_EQ(childNames(child(run, "rPr")), QStringList{QStringLiteral("color")});
}

TEST_F(FillTest, MergedPropertiesKeepSchemaOrder)
{
    struct Case {
        QString donorRun;
        QString markdown;
        QString expected;
    };
    // Markdown marks have to slip in between the donor's properties: b goes before bCs and i after
    // it, with color and sz behind them. The donor's own b is gone in the quote, where only i is
    // wanted. A heading with bold text gets a single b, and a property the filler does not know is
    // kept at the end.
    const Case cases[] = {
        {QStringLiteral("<w:rStyle w:val=\"S\"/>"), QStringLiteral("# H"), QStringLiteral("rStyle,b")},
        {QStringLiteral("<w:b/><w:color w:val=\"1\"/>"), QStringLiteral("> q"), QStringLiteral("i,color")},
        {QStringLiteral("<w:bCs/><w:color w:val=\"1\"/><w:sz w:val=\"20\"/>"), QStringLiteral("> **q**"),
         QStringLiteral("b,bCs,i,color,sz")},
        {QStringLiteral("<w:rFonts w:ascii=\"X\"/><w:unknownProperty/>"), QStringLiteral("# **H**"),
         QStringLiteral("rFonts,b,unknownProperty")},
    };
    for (const Case &c : cases) {
        const QString donor =
            styledParagraphXml(QStringLiteral("d"), QStringLiteral("<w:jc w:val=\"left\"/>"), c.donorRun);
        const pugi::xml_node body = filledBody(fill(areaXml(kResults, donor), c.markdown));
        EXPECT_EQ(childNames(child(elements(body, "r")[0], "rPr")).join(u','), c.expected)
            << c.markdown.toStdString();
    }
}

// A content control as Word writes it while it shows its placeholder: the
// placeholder's grey character style on the control, the paragraph mark and
// the run.
QString wordPlaceholderAreaXml(const QString &styleId)
{
    // One arg() call fills every %1, so the control, the paragraph mark and the run all get the
    // same style.
    const QString style = QStringLiteral("<w:rStyle w:val=\"%1\"/>").arg(styleId);
    return QStringLiteral(
               "<w:sdt><w:sdtPr><w:rPr>%1</w:rPr><w:alias w:val=\"Результаты\"/>"
               "<w:tag w:val=\"polygraph.results\"/><w:id w:val=\"-1526780013\"/><w:placeholder>"
               "<w:docPart w:val=\"DefaultPlaceholder_-1854013440\"/></w:placeholder><w:showingPlcHdr/>"
               "</w:sdtPr><w:sdtContent><w:p w:rsidR=\"00A1\" w:rsidRDefault=\"00A1\"><w:pPr>"
               "<w:pStyle w:val=\"Body\"/><w:rPr>%1<w:sz w:val=\"28\"/></w:rPr></w:pPr><w:r "
               "w:rsidRPr=\"00B2\">"
               "<w:rPr>%1<w:sz w:val=\"28\"/></w:rPr><w:t>Место для ввода текста.</w:t></w:r></w:p>"
               "</w:sdtContent></w:sdt>")
        .arg(style);
}

TEST_F(FillTest, DonorLosesThePlaceholderStyle)
{
    // Word in Russian names the style's identifier itself; its name stays.
    const ZipEntry russianStyles{
        "word/styles.xml",
        QByteArrayLiteral("<w:styles xmlns:w=\"") + kWordNamespace
            + "\"><w:style w:type=\"character\" w:styleId=\"a4\"><w:name w:val=\"Strong\"/></w:style>"
              "<w:style w:type=\"character\" w:styleId=\"a3\"><w:name w:val=\"Placeholder Text\"/>"
              "<w:rPr><w:color w:val=\"808080\"/></w:rPr></w:style></w:styles>"};
    struct Case {
        QString styleId;
        std::vector<ZipEntry> parts;
    };
    // The first template has no styles part, so the style must be recognised by its identifier
    // alone. In the second the identifier is a3, and only the name "Placeholder Text" in
    // styles.xml gives it away.
    const Case cases[] = {{QStringLiteral("PlaceholderText"), {}}, {QStringLiteral("a3"), {russianStyles}}};
    for (const Case &c : cases) {
        const QString source = path(QStringLiteral("template.docx"));
        writeWordDocument(source, wordPlaceholderAreaXml(c.styleId), c.parts);
        const QString output = path(QStringLiteral("out.docx"));
        service_.exportWithTemplate(output, {}, QStringLiteral("# Итог\n\nТекст"), source);
        const pugi::xml_node body = filledBody(output);
        EXPECT_EQ(bodyLines(output), (QStringList{"Итог", "Текст"}));
        for (const pugi::xml_node paragraph : elements(body, "p")) {
            // The paragraph mark keeps its properties but loses the placeholder style, which
            // leaves sz. The runs are then checked for the same.
            EXPECT_EQ(childNames(child(paragraph, "pPr")), (QStringList{"pStyle", "rPr"}))
                << c.styleId.toStdString();
            EXPECT_EQ(childNames(child(child(paragraph, "pPr"), "rPr")), QStringList{QStringLiteral("sz")});
        }
        QStringList looks;
        for (const pugi::xml_node run : elements(body, "r"))
            looks << childNames(child(run, "rPr")).join(u',');
        EXPECT_EQ(looks, (QStringList{"b,sz", "sz"})) << c.styleId.toStdString();
        // If this mark stayed, Word would go on treating the inserted text as a placeholder.
        EXPECT_TRUE(elements(body, "showingPlcHdr").empty());
    }
    // Another character style of the donor stays.
    const QString source = path(QStringLiteral("template.docx"));
    // The style a4 is named Strong in the same styles part, so the filler must tell the two apart
    // and not drop every character style.
    writeWordDocument(source, wordPlaceholderAreaXml(QStringLiteral("a4")), {russianStyles});
    service_.exportWithTemplate(path(QStringLiteral("out.docx")), {}, QStringLiteral("Текст"), source);
    EXPECT_EQ(childNames(child(elements(filledBody(path(QStringLiteral("out.docx"))), "r")[0], "rPr")),
              (QStringList{"rStyle", "sz"}));
}

TEST_F(FillTest, DonorWithoutRunPropertiesUsesParagraphMark)
{
    const QString donor =
        QStringLiteral("<w:p><w:pPr><w:ind w:left=\"100\"/><w:rPr><w:b/><w:sz w:val=\"30\"/>"
                       "</w:rPr></w:pPr><w:r><w:t>d</w:t></w:r></w:p>");
    const pugi::xml_node body = filledBody(fill(areaXml(kResults, donor), QStringLiteral("текст")));
    // Bold set on the paragraph mark is passed on here, whereas bold and italic set on a donor's
    // run are dropped. The two sources must be kept apart when this logic changes.
    EXPECT_EQ(childNames(child(elements(body, "r")[0], "rPr")), (QStringList{"b", "sz"}));
}

TEST_F(FillTest, DonorCopiesLoseSectionBreaksAndRevisionMarks)
{
    // Puts revision marks into each place a copy could carry them from: the numbering, the
    // paragraph mark, the paragraph properties and the run. The section break sits in the
    // paragraph properties too.
    const QString donor = QStringLiteral(
        "<w:p><w:pPr><w:pStyle w:val=\"Body\"/><w:numPr><w:ilvl w:val=\"0\"/><w:numId w:val=\"5\"/>"
        "<w:ins w:id=\"1\" w:author=\"a\"/></w:numPr><w:rPr><w:ins w:id=\"2\" w:author=\"a\"/><w:b/>"
        "<w:rPrChange w:id=\"3\" w:author=\"a\"><w:rPr/></w:rPrChange></w:rPr>"
        "<w:sectPr><w:pgSz w:w=\"11906\"/></w:sectPr><w:pPrChange w:id=\"4\" "
        "w:author=\"a\"><w:pPr/></w:pPrChange>"
        "</w:pPr><w:r><w:rPr><w:i/><w:rPrChange w:id=\"5\" w:author=\"a\"><w:rPr/></w:rPrChange></w:rPr>"
        "<w:t>d</w:t></w:r></w:p>");
    // The template also ends with a section of its own, which must survive while the donor's is
    // dropped. A break copied with each inserted paragraph would start a new section every time.
    const pugi::xml_node body =
        filledBody(fill(areaXml(kResults, donor) + sectionXml(11906, 1701, 850), QStringLiteral("a\n\nb")));
    EXPECT_EQ(bodyLines(path(QStringLiteral("out.docx"))), (QStringList{"a", "b"}));
    for (const char *mark : {"ins", "del", "pPrChange", "rPrChange"})
        EXPECT_TRUE(elements(body, mark).empty()) << mark;
    EXPECT_EQ(elements(body, "sectPr").size(), 1u);
    // The numbering itself stays although the insertion mark inside it is gone, so only the marks
    // are removed and not the properties around them.
    EXPECT_EQ(childNames(child(elements(body, "p")[0], "pPr")), (QStringList{"pStyle", "numPr", "rPr"}));
}

TEST_F(FillTest, DonorIsFoundAroundTheArea)
{
    struct Case {
        const char *name;
        QString body;
        QString expectedStyle;
    };
    // Text decides before format: a paragraph with text in the area comes first, then one after
    // it. Only when neither exists does the search go backwards, to the nearest paragraph with
    // both text and a style, passing over an empty styled one. If there is text but no style
    // before the area, a plain paragraph is the donor. An empty expected style means such a donor
    // was used, while "Normal" means none was found and the converter's own style stayed.
    const Case cases[] = {
        {"EmptyParagraphInAreaThenStyledFollower",
         areaXml(kResults, paragraphXml({})) + paragraphXml(QStringLiteral("Текст"), QStringLiteral("After")),
         QStringLiteral("After")},
        {"TextWinsOverFormatWithoutText",
         areaXml(kResults, paragraphXml({}, QStringLiteral("Empty"))) + paragraphXml(QStringLiteral("Текст")),
         QString()},
        {"InsertionPointAtEndTakesNearestFormattedBefore",
         paragraphXml(QStringLiteral("далеко"), QStringLiteral("Far"))
             + paragraphXml(QStringLiteral("без стиля"))
             + paragraphXml(QStringLiteral("стиль"), QStringLiteral("Near"))
             + paragraphXml({}, QStringLiteral("Blank")) + areaXml(kResults, {}),
         QStringLiteral("Near")},
        {"InsertionPointWithOnlyPlainTextBefore",
         paragraphXml(QStringLiteral("раньше")) + paragraphXml(QStringLiteral("ближе"))
             + areaXml(kResults, {}),
         QString()},
        {"FollowersWithTextStopTheSearchBackwards",
         paragraphXml(QStringLiteral("до"), QStringLiteral("Before")) + areaXml(kResults, {})
             + paragraphXml(QStringLiteral("после")),
         QString()},
        {"ParagraphsOfTableInsideArea",
         areaXml(kResults, QStringLiteral("<w:tbl><w:tr><w:tc>%1</w:tc></w:tr></w:tbl>")
                               .arg(paragraphXml(QStringLiteral("ячейка"), QStringLiteral("Cell")))),
         QStringLiteral("Cell")},
        {"NoParagraphAnywhere", areaXml(kResults, {}), QStringLiteral("Normal")},
    };
    for (const Case &c : cases) {
        const pugi::xml_node body = filledBody(fill(c.body, QStringLiteral("вставка")));
        pugi::xml_node inserted;
        // The paragraph is found by its text, because its position differs from case to case.
        for (const pugi::xml_node paragraph : elements(body, "p")) {
            if (textOf(paragraph) == QStringLiteral("вставка"))
                inserted = paragraph;
        }
        ASSERT_TRUE(inserted) << c.name;
        EXPECT_EQ(attributeValue(child(child(inserted, "pPr"), "pStyle"), "val"), c.expectedStyle) << c.name;
    }
}

TEST_F(FillTest, WithoutDonorTheConverterOutputStays)
{
    const pugi::xml_node body =
        filledBody(fill(areaXml(kResults, {}), QStringLiteral("- пункт\n\n| a |\n|---|\n| b |")));
    const auto paragraphs = elements(body, "p");
    // Without a donor a bullet stays a real Word list item. With one it would have become text
    // starting with a dash, as in NumberingBecomesTextPrefixes.
    EXPECT_EQ(attributeValue(child(child(child(paragraphs[0], "pPr"), "numPr"), "numId"), "val"),
              QStringLiteral("1"));
    EXPECT_EQ(attributeValue(child(child(elements(body, "tbl")[0], "tblPr"), "tblW"), "w"),
              QStringLiteral("9360"));
}

TEST_F(FillTest, TemplateWithoutQuestionsTakesReportAlone)
{
    // Questions are passed in although the template has no place for them. They are left out
    // without an error, while a template without a results area is refused.
    const QString output =
        fill(paragraphXml(QStringLiteral("Шапка")) + areaXml(kResults, paragraphXml(QStringLiteral("x"))),
             QStringLiteral("Отчет"), QStringLiteral("Вопрос"));
    // Called for its checks only; the text is read from the file below.
    filledBody(output);
    EXPECT_EQ(bodyLines(output), (QStringList{"Шапка", "Отчет"}));
}

TEST_F(FillTest, ForeignPrefixAndForeignEntries)
{
    const QString output = path(QStringLiteral("ns0.docx"));
    service_.exportWithTemplate(output, QStringLiteral("1. Вопрос"), QStringLiteral("# Итог\n\nТекст"),
                                fixturePath(QStringLiteral("prefix_ns0.docx")));
    const pugi::xml_node body = filledBody(output);
    // Whatever prefix the template used, the output must declare the Word namespace under w, the
    // prefix of the inserted paragraphs.
    EXPECT_STREQ(document_.document_element().attribute("xmlns:w").value(), kWordNamespace);
    EXPECT_EQ(bodyLines(output), (QStringList{"Отчет о проверке", "1) Вопрос", "Итог", "Текст", "Подпись"}));
    // The questions take the justified look (the donor run's italic is its
    // own, not inherited); the report the indented one.
    EXPECT_EQ(childNames(child(elements(body, "p")[1], "pPr")), (QStringList{"jc"}));
    EXPECT_EQ(childNames(child(elements(body, "r")[1], "rPr")), QStringList());
    EXPECT_EQ(childNames(child(elements(body, "p")[2], "pPr")), (QStringList{"ind"}));

    const QString source = fixturePath(QStringLiteral("foreign_entries.docx"));
    // Writes over the output of the first half, so its body node is of no use from here on.
    service_.exportWithTemplate(output, {}, QStringLiteral("Отчет"), source);
    const std::vector<ZipEntryInfo> before = readZip(source);
    const std::vector<ZipEntryInfo> after = readZip(output);
    // Fatal, because the loop indexes both lists. Names are compared by position, so the order of
    // the entries must be kept too.
    ASSERT_EQ(after.size(), before.size());
    for (size_t i = 0; i < before.size(); ++i) {
        EXPECT_EQ(after[i].name, before[i].name);
        EXPECT_EQ(after[i].modified, before[i].modified);
        if (before[i].name != "word/document.xml") {
            // Compares the stored bytes and not the unpacked content, which asks for more: an
            // entry compressed anew could hold the same content in different bytes.
            EXPECT_EQ(after[i].storedBytes, before[i].storedBytes) << before[i].name;
        }
    }
}

// Filling writes no paragraph into a paragraph: a paragraph holding only a
// tagged control (as LibreOffice writes them) is replaced as a whole, a
// tagged control amid other text is left alone.
TEST_F(FillTest, ControlsInsideParagraphs)
{
    // The questions control shares its paragraph with other text. Putting paragraphs there would
    // nest them, so the control stays as it was, with its old content, and the questions appear
    // nowhere.
    const QString inlineQuestions =
        fill(areaXml(kResults, paragraphXml(QStringLiteral("x")))
                 + QStringLiteral("<w:p><w:r><w:t xml:space=\"preserve\">Вопросы: </w:t></w:r>%1</w:p>")
                       .arg(areaXml(kQuestions, QStringLiteral("<w:r><w:t>список</w:t></w:r>"))),
             QStringLiteral("Отчет"), QStringLiteral("Вопрос об алиби\n\nВопрос о мотиве"));
    for (const pugi::xml_node paragraph : elements(filledBody(inlineQuestions, 1), "p"))
        EXPECT_TRUE(elements(paragraph, "p").empty()) << textOf(paragraph).toStdString();
    EXPECT_EQ(bodyLines(inlineQuestions), (QStringList{"Отчет", "Вопросы: список"}));

    const QString output = path(QStringLiteral("lo.docx"));
    service_.exportWithTemplate(output, QStringLiteral("Вопрос об алиби\n\nВопрос о мотиве"),
                                QStringLiteral("# Итог\n\nТекст"),
                                fixturePath(QStringLiteral("lo_controls.docx")));
    // The one control expected to remain sits in the last line amid other text; the end of the
    // test checks that it still holds its content.
    const pugi::xml_node body = filledBody(output, 1);
    EXPECT_EQ(bodyLines(output), (QStringList{"Заключение специалиста", "Дата проверки: 01.02.2024",
                                              "Вопросы", "Вопрос об алиби", "Вопрос о мотиве", "Результаты",
                                              "Итог", "Текст", "Специалист: ФИО, подпись ____________"}));
    for (const pugi::xml_node paragraph : elements(body, "p"))
        EXPECT_TRUE(elements(paragraph, "p").empty()) << textOf(paragraph).toStdString();
    // The inserted paragraphs take the look of the control's paragraph.
    EXPECT_EQ(attributeValue(child(child(elements(body, "p")[3], "pPr"), "jc"), "val"),
              QStringLiteral("both"));
    EXPECT_EQ(textOf(elements(body, "sdt")[0]), QStringLiteral("ФИО"));
}

TEST_F(FillTest, ForbiddenCharactersNeverReachTheDocument)
{
    // U+DBFF is a high surrogate followed by "b", so it has no partner and must go like the
    // control character and U+FFFF. The letters around the gap then join into "ab".
    const QString output =
        fill(areaXml(kResults, paragraphXml(QStringLiteral("x"))),
             QStringLiteral("a") + QChar(0x07) + QChar(0xFFFF) + QChar(0xDBFF) + QStringLiteral("b"));
    EXPECT_EQ(bodyLines(output), QStringList{QStringLiteral("ab")});
    EXPECT_FALSE(readZipEntry(output, "word/document.xml").contains('\x07'));
}

// One template body that must be refused, with the exact message for the operator.
struct BadFill {
    const char *name;
    QString body;
    QString message;
};

// FillTest already derives from testing::Test, so only the parameter interface is added.
// TestWithParam would bring in a second Test base.
class BadFills : public FillTest, public testing::WithParamInterface<BadFill> {};

TEST_P(BadFills, FailAndWriteNothing)
{
    const QString source = path(QStringLiteral("template.docx"));
    writeWordDocument(source, GetParam().body);
    const QString output = path(QStringLiteral("out.docx"));
    try {
        // Both texts are given, so a refusal can only come from the template.
        service_.exportWithTemplate(output, QStringLiteral("q"), QStringLiteral("r"), source);
        ADD_FAILURE() << "no failure";
    } catch (const DocxTemplateException &error) {
        EXPECT_EQ(error.message(), GetParam().message);
    }
    // Neither the document nor the temporary file beside it may exist after a refusal.
    EXPECT_FALSE(QFile::exists(output));
    EXPECT_FALSE(QFile::exists(output + QStringLiteral(".tmp")));
}

const QString kExactlyOne = QStringLiteral("Шаблон должен содержать ровно одну область «Результаты».");
const QString kDamagedArea = QStringLiteral("Служебная область шаблона повреждена.");

// Areas are counted at any depth, so a second one in a table cell is one too many. Results must
// occur exactly once, questions at most once. A control without its content element is damaged,
// though an area that is merely empty is filled in other tests. One area inside the other is
// refused both ways round, since replacing the outer one would take the inner one with it.
INSTANTIATE_TEST_SUITE_P(
    Cases, BadFills,
    testing::Values(
        BadFill{"NoArea", paragraphXml(QStringLiteral("x")), kExactlyOne},
        BadFill{"TwoResults", areaXml(kResults, {}) + areaXml(kResults, {}), kExactlyOne},
        BadFill{"SecondResultsInTableCell",
                areaXml(kResults, {})
                    + QStringLiteral("<w:tbl><w:tr><w:tc>%1</w:tc></w:tr></w:tbl>")
                          .arg(areaXml(kResults, paragraphXml(QStringLiteral("x")))),
                kExactlyOne},
        BadFill{"TwoQuestions", areaXml(kResults, {}) + areaXml(kQuestions, {}) + areaXml(kQuestions, {}),
                QStringLiteral("В шаблоне найдено несколько областей «Вопросы».")},
        BadFill{"ResultsWithoutContent",
                QStringLiteral("<w:sdt><w:sdtPr><w:tag w:val=\"polygraph.results\"/></w:sdtPr></w:sdt>"),
                kDamagedArea},
        BadFill{"QuestionsInsideResults",
                areaXml(kResults, areaXml(kQuestions, paragraphXml(QStringLiteral("q")))), kDamagedArea},
        BadFill{"ResultsInsideQuestions",
                areaXml(kQuestions, areaXml(kResults, paragraphXml(QStringLiteral("r")))), kDamagedArea}),
    [](const testing::TestParamInfo<BadFill> &info) { return std::string(info.param.name); });

TEST_F(FillTest, AnEmptyMainDocumentIsADamagedPackage)
{
    const QString source = path(QStringLiteral("empty.docx"));
    // The archive itself can be read and the entry exists, but it holds no bytes. That counts as a
    // damaged package, with a different message from the one for XML that does not parse.
    writeZip(source, {{"word/document.xml", {}}});
    const QString output = path(QStringLiteral("out.docx"));
    try {
        service_.exportWithTemplate(output, {}, QStringLiteral("Текст"), source);
        ADD_FAILURE() << "no failure";
    } catch (const DocxTemplateException &error) {
        EXPECT_EQ(error.message(),
                  QStringLiteral("DOCX поврежден, зашифрован или имеет неподдерживаемую структуру."));
    }
    EXPECT_FALSE(QFile::exists(output));
}

TEST_F(FillTest, EmptyOrTruncatedOtherPartsDoNotStopTheFilling)
{
    // The styles serve to recognise the placeholder style, and a template must still be filled
    // when they are empty, cut off or blank.
    for (const QByteArray &styles : {QByteArray(), QByteArray("<w:styles"), QByteArray(" ")}) {
        const QString source = path(QStringLiteral("template.docx"));
        writeWordDocument(source, areaXml(kResults, {}), {{"word/styles.xml", styles}});
        const QString output = path(QStringLiteral("out.docx"));
        service_.exportWithTemplate(output, {}, QStringLiteral("Текст"), source);
        EXPECT_EQ(bodyLines(output), QStringList{"Текст"}) << styles.toStdString();
        // The unreadable part goes into the output just as it was, neither repaired nor left out.
        EXPECT_EQ(readZipEntry(output, "word/styles.xml"), styles);
    }
}

// The parser's descriptions are English; the operator reads the words
// inspection has for the same document, whatever the fault.
TEST_F(FillTest, UnreadableMainDocumentIsInvalidXml)
{
    const QString source = path(QStringLiteral("bad.docx"));
    const QString output = path(QStringLiteral("out.docx"));
    const struct {
        const char *what;
        QByteArray documentXml;
    } cases[] = {
        {"tags that do not match", "<w:document><w:body><w:p></w:body></w:document>"},
        {"text before the root", "x<w:document><w:body/></w:document>"},
        {"text after the root", "<w:document><w:body/></w:document>x"},
        {"no element", "<?xml version=\"1.0\"?>"},
        // Nesting deep enough to run the stack out in a walk that recurses per level.
        {"nesting too deep", {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Empty XML marks the case that is built here, with 200,000 levels of nesting inside an
        // otherwise ordinary results area.
        if (c.documentXml.isEmpty())
            writeWordDocument(source, areaXml(kResults, deeplyNestedParagraphXml(200'000)));
        else
            writeZip(source, {{"word/document.xml", c.documentXml}});
        try {
            service_.exportWithTemplate(output, {}, QStringLiteral("Текст"), source);
            ADD_FAILURE() << "no failure";
        } catch (const DocxTemplateException &error) {
            // All the faults share one message, so no wording of the parser reaches the operator.
            EXPECT_EQ(error.message(), QStringLiteral("Некорректный XML основного документа."));
        }
        EXPECT_FALSE(QFile::exists(output));
    }
    // The tags match here, but the w prefix is never declared and the area stands outside any
    // body. Only the base Exception is asked for, so the test does not settle which error it is.
    writeZip(source,
             {{"word/document.xml", "<w:document>" + areaXml(kResults, {}).toUtf8() + "</w:document>"}});
    EXPECT_THROW(service_.exportWithTemplate(output, {}, {}, source), Exception);
}

} // namespace
} // namespace nuv
