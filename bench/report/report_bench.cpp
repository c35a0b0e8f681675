// Exports a 1 MB Markdown report to DOCX and fills a marked template with it.
// Yardsticks in the same run: pandoc (-f gfm -t docx) on the same Markdown,
// and copying a package's ZIP entries with libzip, raw and re-compressed.
//
//   report_bench [--benchmark_filter=...]

#include "report/docx_exporter.h"
#include "report/docx_template.h"

#include <benchmark/benchmark.h>

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <zip.h>

#include <algorithm>
#include <memory>
#include <vector>

namespace {

constexpr qsizetype kReportBytes = 1 << 20;
constexpr int kPandocTimeoutMs = 600'000;

// A report as the model writes it: headings, paragraphs with inline marks,
// bullet and numbered lists and two-column tables, repeated to 1 MB (mostly
// Cyrillic text: two UTF-8 bytes a character).
QString reportMarkdown()
{
    QString markdown;
    for (int section = 1; markdown.size() * 2 < kReportBytes; ++section) {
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

} // namespace

BENCHMARK_MAIN();
