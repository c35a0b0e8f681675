// Exports a 1 MB Markdown report to DOCX and fills a marked template with it.
// Yardsticks in the same run: pandoc (-f gfm -t docx) on the same Markdown,
// and copying a package's ZIP entries with libzip, raw and re-compressed.
// Also the memory that inspecting a template takes, as a multiple of its main
// document: a 300-page report laid out as Word writes it, and a main document
// of nothing but empty paragraphs just under the size limit.
//
//   report_bench [--benchmark_filter=...]

#include "support/proc_status.h"
#include "report/docx_exporter.h"
#include "report/docx_package.h"
#include "report/docx_template.h"

#include <benchmark/benchmark.h>

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <zip.h>

#include <malloc.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr qsizetype kReportBytes = 1 << 20;
constexpr int kPandocTimeoutMs = 600'000;

// A report as the model writes it: headings, paragraphs with inline marks,
// bullet and numbered lists and two-column tables, repeated to the size in
// UTF-8 (mostly Cyrillic text: two bytes a character).
QString reportMarkdown(qsizetype bytes = kReportBytes)
{
    QString markdown;
    for (int section = 1; markdown.size() * 2 < bytes; ++section) {
        markdown += QStringLiteral("## Тема %1: обстоятельства проверки\n\n").arg(section);
        markdown += QStringLiteral("Обследуемый **подтвердил** сведения о месте работы и *уточнил* даты. "
                                   "Реакции на значимые вопросы выражены умеренно, признаков противодействия "
                                   "не выявлено; показатель `R-%1` в пределах нормы.\n\n")
                        .arg(section);
        for (int item = 1; item <= 3; ++item)
            markdown +=
                QStringLiteral("- Наблюдение %1 по теме %2: реакция устойчивая\n").arg(item).arg(section);
        markdown += QStringLiteral("\n");
        for (int item = 1; item <= 3; ++item)
            markdown += QStringLiteral("%1. Вывод %1: сведения согласуются с документами\n").arg(item);
        markdown += QStringLiteral("\n| Вопрос | Содержание ответа |\n| --- | --- |\n");
        for (int row = 1; row <= 5; ++row)
            markdown +=
                QStringLiteral("| Вопрос %1 | Ответ получен, реакция %2, дополнительных сведений нет |\n")
                    .arg(row)
                    .arg(row % 2 ? QStringLiteral("слабая") : QStringLiteral("выраженная"));
        markdown += QStringLiteral("\n");
    }
    return markdown;
}

struct Setup {
    QTemporaryDir folder;
    QString markdown = reportMarkdown();
    nuv::DocxTemplateService service{folder.filePath(QStringLiteral("templates"))};
    QString baseTemplate = service.ensureBaseTemplate(folder.filePath(QStringLiteral("program")));
    QString markdownFile = folder.filePath(QStringLiteral("report.md"));
    QString filled = folder.filePath(QStringLiteral("filled.docx"));

    Setup()
    {
        QFile file(markdownFile);
        file.open(QIODevice::WriteOnly);
        file.write(markdown.toUtf8());
        file.close();
        service.exportWithTemplate(filled, {}, markdown, baseTemplate);
    }

    QString path(const char *name) const { return folder.filePath(QString::fromUtf8(name)); }
};

Setup &setup()
{
    static Setup instance;
    return instance;
}

void ExportMarkdown(benchmark::State &state)
{
    const nuv::DocxExporter exporter;
    for (auto _ : state)
        benchmark::DoNotOptimize(exporter.buildMarkdownDocument(QStringLiteral("Отчет"), setup().markdown));
    state.SetBytesProcessed(state.iterations() * setup().markdown.toUtf8().size());
}

void PandocGfmToDocx(benchmark::State &state)
{
    for (auto _ : state) {
        QProcess pandoc;
        pandoc.start(QStringLiteral("pandoc"),
                     {QStringLiteral("-f"), QStringLiteral("gfm"), QStringLiteral("-t"),
                      QStringLiteral("docx"), QStringLiteral("-o"), setup().path("pandoc.docx"),
                      setup().markdownFile});
        if (!pandoc.waitForFinished(kPandocTimeoutMs) || pandoc.exitCode() != 0) {
            state.SkipWithError("pandoc failed");
            return;
        }
    }
    state.SetBytesProcessed(state.iterations() * setup().markdown.toUtf8().size());
}

void FillTemplate(benchmark::State &state)
{
    for (auto _ : state)
        setup().service.exportWithTemplate(setup().path("out.docx"), {}, setup().markdown,
                                           setup().baseTemplate);
    state.SetBytesProcessed(state.iterations() * setup().markdown.toUtf8().size());
}

// Copies every entry of the package into a new file with libzip: raw (the
// stored bytes), or read out and compressed again.
void copyEntries(const QString &source, const QString &target, bool raw)
{
    int error = 0;
    zip_t *in = zip_open(QFile::encodeName(source).constData(), ZIP_RDONLY, &error);
    zip_t *out = zip_open(QFile::encodeName(target).constData(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    std::vector<QByteArray> contents; // alive until the archive is written
    const zip_int64_t count = zip_get_num_entries(in, 0);
    for (zip_int64_t i = 0; i < count; ++i) {
        zip_source_t *data = nullptr;
        if (raw) {
            data = zip_source_zip(out, in, i, ZIP_FL_COMPRESSED, 0, -1);
        } else {
            zip_stat_t stat;
            zip_stat_index(in, i, 0, &stat);
            QByteArray &content = contents.emplace_back(static_cast<qsizetype>(stat.size), Qt::Uninitialized);
            zip_file_t *file = zip_fopen_index(in, i, 0);
            zip_fread(file, content.data(), stat.size);
            zip_fclose(file);
            data = zip_source_buffer(out, content.constData(), stat.size, 0);
        }
        zip_file_add(out, zip_get_name(in, i, ZIP_FL_ENC_RAW), data, ZIP_FL_ENC_RAW);
    }
    zip_close(out);
    zip_discard(in);
}

void CopyEntries(benchmark::State &state, const QString &package, bool raw)
{
    for (auto _ : state)
        copyEntries(package, setup().path("copy.docx"), raw);
}

void CopyBaseTemplateRaw(benchmark::State &state)
{
    CopyEntries(state, setup().baseTemplate, true);
}
void CopyBaseTemplateRecompressed(benchmark::State &state)
{
    CopyEntries(state, setup().baseTemplate, false);
}
// A package the size of the filled report: what writing its entries with
// libzip costs without any XML work.
void CopyFilledReportRecompressed(benchmark::State &state)
{
    CopyEntries(state, setup().filled, false);
}

// ---------------------------------------------------------------- memory of inspection

// Peak resident memory that the action adds: freed heap is given back first
// and the high-water mark reset ("5" to clear_refs), so the mark afterwards
// less the resident size before is what the action took at its worst.
qint64 peakMemoryOf(const std::function<void()> &action)
{
    malloc_trim(0);
    FILE *clear = std::fopen("/proc/self/clear_refs", "w");
    if (!clear)
        return -1;
    std::fputs("5", clear);
    std::fclose(clear);
    const qint64 before = qint64(nuv::bench::statusKb("VmRSS")) * 1024;
    action();
    return qint64(nuv::bench::statusKb("VmHWM")) * 1024 - before;
}

// A main document laid out as Word writes a report: paragraphs of justified
// text in several runs with their own fonts and revision ids, a two-column
// table every second page, the «Результаты» area around the last paragraph.
// About 1700 characters of text a page (14 pt, one and a half lines).
QByteArray wordLikeReport(int pages)
{
    const QByteArray runProperties =
        "<w:rPr><w:rFonts w:ascii=\"Times New Roman\" w:hAnsi=\"Times New Roman\" "
        "w:cs=\"Times New Roman\"/><w:sz w:val=\"28\"/><w:szCs w:val=\"28\"/></w:rPr>";
    const QByteArray sentence =
        QStringLiteral("Обследуемый подтвердил сведения о месте работы и уточнил даты, "
                       "реакции на значимые вопросы выражены умеренно. ")
            .toUtf8();
    const auto paragraph = [&](int n) {
        QByteArray p =
            "<w:p w:rsidR=\"00B52F3A\" w:rsidRDefault=\"00B52F3A\" w:rsidP=\"00C61D2E\"><w:pPr>"
            "<w:pStyle w:val=\"a3\"/><w:spacing w:after=\"120\" w:line=\"360\" w:lineRule=\"auto\"/>"
            "<w:ind w:firstLine=\"709\"/><w:jc w:val=\"both\"/>"
            + runProperties + "</w:pPr>";
        for (int run = 0; run < 3; ++run) {
            p += "<w:r w:rsidRPr=\"00C61D2E\">" + runProperties.left(runProperties.size() - 8)
                 + (run == 1 && n % 2 ? "<w:b/>" : "") + "</w:rPr><w:t xml:space=\"preserve\">" + sentence
                 + sentence.left(60) + "</w:t></w:r>";
        }
        return p + "</w:p>";
    };
    const auto cell = [&](const QByteArray &text, int width) {
        return "<w:tc><w:tcPr><w:tcW w:w=\"" + QByteArray::number(width)
               + "\" w:type=\"dxa\"/></w:tcPr><w:p w:rsidR=\"00B52F3A\" w:rsidRDefault=\"00B52F3A\"><w:pPr>"
                 "<w:spacing w:after=\"0\" w:line=\"240\" w:lineRule=\"auto\"/>"
               + runProperties + "</w:pPr><w:r>" + runProperties + "<w:t>" + text
               + "</w:t></w:r></w:p></w:tc>";
    };
    QByteArray body;
    for (int page = 0; page < pages; ++page) {
        for (int n = 0; n < 3; ++n)
            body += paragraph(n);
        if (page % 2 != 1)
            continue;
        body += "<w:tbl><w:tblPr><w:tblStyle w:val=\"a5\"/><w:tblW w:w=\"9345\" w:type=\"dxa\"/>"
                "<w:tblLook w:val=\"04A0\" w:firstRow=\"1\" w:lastRow=\"0\" w:firstColumn=\"1\" "
                "w:lastColumn=\"0\" w:noHBand=\"0\" w:noVBand=\"1\"/></w:tblPr><w:tblGrid>"
                "<w:gridCol w:w=\"3115\"/><w:gridCol w:w=\"6230\"/></w:tblGrid>";
        for (int row = 0; row < 8; ++row) {
            body += "<w:tr w:rsidR=\"00B52F3A\">" + cell(QStringLiteral("Вопрос %1").arg(row).toUtf8(), 3115)
                    + cell(sentence, 6230) + "</w:tr>";
        }
        body += "</w:tbl>";
    }
    body += "<w:sdt><w:sdtPr><w:tag w:val=\"polygraph.results\"/></w:sdtPr><w:sdtContent>" + paragraph(0)
            + "</w:sdtContent></w:sdt><w:sectPr><w:pgSz w:w=\"11906\" w:h=\"16838\"/></w:sectPr>";
    return "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\r\n<w:document xmlns:w=\""
           "http://schemas.openxmlformats.org/wordprocessingml/2006/main\"><w:body>"
           + body + "</w:body></w:document>";
}

// Empty paragraphs, the cheapest block to write and the dearest to hold.
QByteArray emptyParagraphs(qsizetype bytes)
{
    const QByteArray head =
        "<w:document xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\">"
        "<w:body><w:sdt><w:sdtPr><w:tag w:val=\"polygraph.results\"/></w:sdtPr>"
        "<w:sdtContent/></w:sdt>";
    const QByteArray tail = "</w:body></w:document>";
    return head + QByteArray("<w:p/>").repeated((bytes - head.size() - tail.size()) / 6) + tail;
}

void writePackage(const QString &path, const QByteArray &documentXml)
{
    int error = 0;
    zip_t *archive = zip_open(QFile::encodeName(path).constData(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    zip_source_t *data = zip_source_buffer(archive, documentXml.constData(), documentXml.size(), 0);
    zip_file_add(archive, "word/document.xml", data, 0);
    zip_close(archive);
}

qint64 mainDocumentSize(const QString &path)
{
    int error = 0;
    zip_t *archive = zip_open(QFile::encodeName(path).constData(), ZIP_RDONLY, &error);
    zip_stat_t stat;
    const qint64 size = archive && zip_stat(archive, "word/document.xml", 0, &stat) == 0
                            ? static_cast<qint64>(stat.size)
                            : -1;
    if (archive)
        zip_discard(archive);
    return size;
}

// Inspects the package and reports the main document's unpacked size, the
// peak memory of the inspection and their ratio.
void InspectMemory(benchmark::State &state, const QString &path)
{
    const nuv::DocxTemplateService service(setup().path("templates"));
    qint64 peak = 0;
    for (auto _ : state) {
        peak = std::max(peak, peakMemoryOf([&] {
                            try {
                                benchmark::DoNotOptimize(service.inspect(path, true));
                            } catch (const nuv::DocxTemplateException &) {
                                state.SkipWithError("refused");
                            }
                        }));
    }
    const double size = static_cast<double>(mainDocumentSize(path));
    state.counters["document_MB"] = size / (1 << 20);
    state.counters["peak_MB"] = static_cast<double>(peak) / (1 << 20);
    state.counters["peak_per_document"] = static_cast<double>(peak) / size;
}

// About 300 pages laid out as Word writes them (LibreOffice lays it out on
// some 300 pages).
void InspectWordReport300Pages(benchmark::State &state)
{
    const QString path = setup().path("word_report.docx");
    writePackage(path, wordLikeReport(300));
    InspectMemory(state, path);
}

// The 1 MB report filled into the base template: this program's own report
// of about 300 pages.
void InspectFilledReport300Pages(benchmark::State &state)
{
    InspectMemory(state, setup().filled);
}

// The worst case the size limit lets through.
void InspectEmptyParagraphsAtLimit(benchmark::State &state)
{
    const QString path = setup().path("empty_paragraphs.docx");
    writePackage(path, emptyParagraphs(static_cast<qsizetype>(nuv::docx_package::kMaxPartBytes) - 1024));
    InspectMemory(state, path);
}

// The machines the benchmark runs on are shared: the fastest of several
// repetitions is the figure least disturbed by other work.
double fastest(const std::vector<double> &times)
{
    return *std::min_element(times.begin(), times.end());
}

void configure(benchmark::internal::Benchmark *benchmark)
{
    benchmark->Unit(benchmark::kMillisecond)->Repetitions(5)->ComputeStatistics("min", fastest);
}

BENCHMARK(ExportMarkdown)->Apply(configure);
BENCHMARK(PandocGfmToDocx)->Apply(configure)->UseRealTime()->Iterations(1);
BENCHMARK(FillTemplate)->Apply(configure);
BENCHMARK(CopyBaseTemplateRaw)->Apply(configure);
BENCHMARK(CopyBaseTemplateRecompressed)->Apply(configure);
BENCHMARK(CopyFilledReportRecompressed)->Apply(configure);
BENCHMARK(InspectWordReport300Pages)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(InspectFilledReport300Pages)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(InspectEmptyParagraphsAtLimit)->Unit(benchmark::kMillisecond)->Iterations(1);

} // namespace

BENCHMARK_MAIN();
