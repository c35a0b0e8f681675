// Our documents opened by a real word processor: LibreOffice converts the
// exported and filled documents to text and HTML, and the tests check what
// it read. The documents are converted in two batched soffice runs.

#include "report/docx_exporter.h"
#include "report/docx_template.h"

#include "docx_test_support.h"
#include "support/qt_printers.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <memory>

namespace nuv {
namespace {

using namespace test;

const QString kPlainMarkdown = QStringLiteral("# Заключение\n\n"
                                              "Вступление с **жирным**, *курсивом* и `кодом`.\n"
                                              "Вторая строка того же абзаца.\n\n"
                                              "## Пункты\n\n"
                                              "- первый маркер\n"
                                              "- второй маркер\n\n"
                                              "1. раз\n"
                                              "2. два\n\n"
                                              "Промежуточный абзац.\n\n"
                                              "1. три\n\n"
                                              "> Цитата\n\n"
                                              "---\n\n"
                                              "| Тема | Содержание |\n"
                                              "| --- | --- |\n"
                                              "| Алиби | Подтверждено \\| частично |\n"
                                              "| Мотив | Не установлен |\n"
                                              "| Долги | нет.<br>Потребительских кредитов нет |\n\n"
                                              "```\n"
                                              "код  как есть\n"
                                              "```\n\n"
                                              "Запрещенные\x01символы\x0b удалены.");

const QString kReport = QStringLiteral("## Итоги\n\n"
                                       "| Тема | Вывод |\n"
                                       "| --- | --- |\n"
                                       "| Алиби | Подтверждено |\n\n"
                                       "1. Первый вывод\n"
                                       "2. Второй вывод\n\n"
                                       "Заключительный абзац.");

const QString kTopics = QStringLiteral("Вопрос об алиби\n\nВопрос о мотиве");

class LibreOfficeTest : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
#ifdef Q_OS_WIN
        GTEST_SKIP() << "LibreOffice here is a Linux program; the Linux run has it read the documents";
#endif
        folder_ = std::make_unique<QTemporaryDir>();
        const DocxTemplateService service(path(QStringLiteral("templates")));
        DocxExporter().exportMarkdown(QStringLiteral("Отчет"), kPlainMarkdown,
                                      path(QStringLiteral("plain.docx")));

        const QString base = service.ensureBaseTemplate(path(QStringLiteral("program")));
        service.exportWithTemplate(path(QStringLiteral("base_filled.docx")), kTopics, kReport, base);

        const QString marked = path(QStringLiteral("lo_marked.docx"));
        service.saveMarkedTemplate(marked, DocxBlockRange{4, 4}, DocxBlockRange{6, 7},
                                   fixturePath(QStringLiteral("lo_template.docx")));
        service.exportWithTemplate(path(QStringLiteral("lo_filled.docx")), kTopics, kReport, marked);
        service.exportWithTemplate(path(QStringLiteral("ns0_filled.docx")), kTopics, kReport,
                                   fixturePath(QStringLiteral("prefix_ns0.docx")));
        service.exportWithTemplate(path(QStringLiteral("foreign_filled.docx")), kTopics, kReport,
                                   fixturePath(QStringLiteral("foreign_entries.docx")));
        service.exportWithTemplate(path(QStringLiteral("controls_filled.docx")), kTopics, kReport,
                                   fixturePath(QStringLiteral("lo_controls.docx")));
        QList<LiteralParagraph> transcript;
        for (const QString &text : markdownSignificantUtterances())
            transcript.append({LiteralParagraph::Style::normal, {}, text});
        for (const QString &text : markdownSignificantUtterances())
            transcript.append({LiteralParagraph::Style::normal, QStringLiteral("Собеседник:"), text});
        DocxExporter().exportParagraphs(QStringLiteral("Стенограмма"), transcript,
                                        path(QStringLiteral("transcript.docx")));
        convert(QStringLiteral("txt:Text (encoded):UTF8"), QStringLiteral("txt"));
        convert(QStringLiteral("html:XHTML Writer File:UTF8"), QStringLiteral("html"));
    }

    static void TearDownTestSuite()
    {
        folder_.reset();
    }

    void SetUp() override
    {
#ifdef Q_OS_WIN
        GTEST_SKIP() << "LibreOffice here is a Linux program; the Linux run has it read the documents";
#endif
    }

    static QString path(const QString &name)
    {
        return folder_->filePath(name);
    }

    static QStringList documents()
    {
        return QDir(folder_->path()).entryList({QStringLiteral("*.docx")}, QDir::Files, QDir::Name);
    }

    // Converts every document of the folder into the subfolder, with a
    // profile of this run's own.
    static void convert(const QString &filter, const QString &subfolder)
    {
        QStringList files;
        for (const QString &document : documents())
            files << path(document);
        convertWithLibreOffice(files, filter, path(subfolder), path(QStringLiteral("profile")));
    }

    // What LibreOffice made of the document as text: lines with white-space
    // runs made one space, empty lines left out.
    static QStringList textOf(const QString &document)
    {
        return libreOfficeTextLines(convertedPath(document, QStringLiteral("txt")));
    }

    static QString htmlOf(const QString &document)
    {
        QFile file(convertedPath(document, QStringLiteral("html")));
        EXPECT_TRUE(file.open(QIODevice::ReadOnly)) << file.fileName().toStdString();
        return QString::fromUtf8(file.readAll());
    }

    // The HTML body reduced to its structure: no attributes, spans, anchors
    // or comments.
    static QString structureOf(const QString &document)
    {
        QString html = htmlOf(document);
        html = html.mid(html.indexOf(QStringLiteral("<body")));
        static const QRegularExpression noise(QStringLiteral(R"(<!--.*?-->|</?(span|a)\b[^>]*>)"),
                                              QRegularExpression::DotMatchesEverythingOption);
        static const QRegularExpression attributes(QStringLiteral(R"(<(\w+)\s[^>]*?(/?)>)"));
        return html.remove(noise).replace(attributes, QStringLiteral("<\\1\\2>"));
    }

    static QString convertedPath(const QString &document, const QString &kind)
    {
        return path(kind + QLatin1Char('/'))
               + QString(document).replace(QStringLiteral(".docx"), u'.' + kind);
    }

    static inline std::unique_ptr<QTemporaryDir> folder_;
};

TEST_F(LibreOfficeTest, PlainExportKeepsTextListsTablesAndHeadings)
{
    EXPECT_EQ(textOf(QStringLiteral("plain.docx")),
              (QStringList{"Заключение",
                           "Вступление с жирным, курсивом и кодом. Вторая строка того же абзаца.",
                           "Пункты",
                           "• первый маркер",
                           "• второй маркер",
                           "1. раз",
                           "2. два",
                           "Промежуточный абзац.",
                           "3. три",
                           "Цитата",
                           "Тема",
                           "Содержание",
                           "Алиби",
                           "Подтверждено | частично",
                           "Мотив",
                           "Не установлен",
                           "Долги",
                           "нет.",
                           "Потребительских кредитов нет",
                           "код как есть",
                           "Запрещенныесимволы удалены."}));
    const QString structure = structureOf(QStringLiteral("plain.docx"));
    for (const char *part :
         {"<h1>Заключение</h1>", "<h2>Пункты</h2>", "<tr><td><p>Тема</p></td><td><p>Содержание</p></td></tr>",
          "<tr><td><p>Алиби</p></td><td><p>Подтверждено | частично</p></td></tr>",
          "<tr><td><p>Долги</p></td><td><p>нет.<br/>Потребительских кредитов нет</p></td></tr>"})
        EXPECT_TRUE(structure.contains(QString::fromUtf8(part))) << part << "\n" << structure.toStdString();
}

// What LibreOffice reads of a transcript is what was said: the text file it
// writes holds every utterance character for character, one paragraph a
// line (a line break inside an utterance is a line of its own).
TEST_F(LibreOfficeTest, TranscriptUtterancesComeOutCharacterForCharacter)
{
    QFile file(convertedPath(QStringLiteral("transcript.docx"), QStringLiteral("txt")));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    QString text = QString::fromUtf8(file.readAll()).remove(QChar(0xFEFF));
    text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    QStringList expected;
    for (const QString &utterance : markdownSignificantUtterances())
        expected << utterance;
    for (const QString &utterance : markdownSignificantUtterances())
        expected << QStringLiteral("Собеседник: ") + utterance;
    QStringList lines = text.split(QLatin1Char('\n'));
    while (!lines.isEmpty() && lines.last().isEmpty())
        lines.removeLast();
    EXPECT_EQ(lines, expected.join(QLatin1Char('\n')).split(QLatin1Char('\n')));
}

TEST_F(LibreOfficeTest, FilledTemplatesHoldReportAndTopics)
{
    const QStringList report{"Итоги",           "Тема",
                             "Вывод",           "Алиби",
                             "Подтверждено",    "1) Первый вывод",
                             "2) Второй вывод", "Заключительный абзац."};
    const QStringList topics{"Вопрос об алиби", "Вопрос о мотиве"};
    const std::pair<QString, QStringList> cases[] = {
        {QStringLiteral("base_filled.docx"), QStringList{"Базовый шаблон", "Проверочные вопросы"} + topics
                                                 + QStringList{"Результаты обработки"} + report},
        {QStringLiteral("lo_filled.docx"), QStringList{"Заключение специалиста", "Дата проверки: 01.02.2024",
                                                       "Обследуемый", "Иванов И. И.", "Вопросы"}
                                               + topics + QStringList{"Результаты"} + report
                                               + QStringList{"Специалист ____________"}},
        {QStringLiteral("ns0_filled.docx"),
         QStringList{"Отчет о проверке"} + topics + report + QStringList{"Подпись"}},
        {QStringLiteral("foreign_filled.docx"), QStringList{"Шапка протокола"} + report},
        // Content controls that LibreOffice wrote inside their paragraphs.
        {QStringLiteral("controls_filled.docx"),
         QStringList{"Заключение специалиста", "Дата проверки: 01.02.2024", "Вопросы"} + topics
             + QStringList{"Результаты"} + report + QStringList{"Специалист: ФИО, подпись ____________"}},
        {QStringLiteral("lo_marked.docx"),
         QStringList{"Заключение специалиста", "Дата проверки: 01.02.2024", "Обследуемый", "Иванов И. И.",
                     "Вопросы", "Перечень вопросов", "Результаты", "Текст заключения",
                     "Второй абзац заключения", "Специалист ____________"}},
    };
    for (const auto &[document, expected] : cases)
        EXPECT_EQ(textOf(document), expected) << document.toStdString();
    for (const QString document : {"base_filled.docx", "lo_filled.docx", "ns0_filled.docx",
                                   "foreign_filled.docx", "controls_filled.docx"}) {
        EXPECT_TRUE(structureOf(document).contains(
            QStringLiteral("<tr><td><p>Алиби</p></td><td><p>Подтверждено</p></td></tr>")))
            << document.toStdString();
    }
}

TEST_F(LibreOfficeTest, FilledLayoutFollowsTheTemplate)
{
    // The report table spans the text width in thirds.
    static const QRegularExpression cellWidth(QStringLiteral(R"(<td style="[^"]*width:([0-9.]+)in;)"));
    auto widths = cellWidth.globalMatch(htmlOf(QStringLiteral("base_filled.docx")));
    ASSERT_TRUE(widths.hasNext());
    const double first = widths.next().captured(1).toDouble();
    ASSERT_TRUE(widths.hasNext());
    const double second = widths.next().captured(1).toDouble();
    EXPECT_NEAR(first + second, 6.5, 0.01);
    EXPECT_NEAR(second / first, 2.0, 0.01);

    // The picture of the template survives.
    EXPECT_TRUE(htmlOf(QStringLiteral("foreign_filled.docx"))
                    .contains(QStringLiteral("src=\"data:image/png;base64,")));

    // The report paragraphs take the justified look of the template's
    // results text.
    const QString html = htmlOf(QStringLiteral("lo_filled.docx"));
    const QRegularExpressionMatch paragraph =
        QRegularExpression(QStringLiteral(R"re(<p class="(\w+)">Заключительный абзац\.)re")).match(html);
    ASSERT_TRUE(paragraph.hasMatch());
    const QRegularExpression look(
        QStringLiteral(R"(\.%1 \{[^}]*text-align:justify)").arg(paragraph.captured(1)));
    EXPECT_TRUE(look.match(html).hasMatch());
}

} // namespace
} // namespace nuv
