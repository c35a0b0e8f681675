// Speed of the report-template wizard on a 300-page report (5,000 blocks,
// 200 tables), measured on the real dialogs over a real workspace state:
//   open    from choosing the file in the file step to the editor's page
//           preview painted (reading in the file step, then "Далее" pressed
//           at once), split into the reading and the opening;
//   scroll  paging through the whole document in the preview: the time of
//           one page's layout and paint, mean and longest;
//   sample  the sample report ("Посмотреть в документе"): from the press to
//           the document handed to the opener, marking the copy and filling
//           it included (median of five runs).
// Run by hand: bench/ui/template_wizard_bench
// (under Xvfb with QT_QPA_PLATFORM=xcb for on-screen figures; offscreen
// otherwise).

#include "editors/template_actions.h"
#include "report/docx_exporter.h"
#include "support/bench_workspace.h"
#include "ui/app_theme.h"
#include "ui/template_dialogs.h"
#include "ui/template_page_preview.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <vector>

namespace {

using namespace nuv;

// The file dialog answers with the report; the documents handed to the
// desktop's opener are noted, with the time it took.
class WizardPorts : public bench::BenchPorts {
public:
    QString document;
    QStringList opened;
    QElapsedTimer *openedAt = nullptr;
    qint64 openedMs = 0;

    QCoro::Task<std::optional<QString>> chooseDocxTemplateFile(DialogFallbackNotice) override
    {
        std::optional<QString> answer = document;
        co_return answer;
    }
    QCoro::Task<> openDocumentFile(QString path) override
    {
        if (openedAt)
            openedMs = openedAt->elapsed();
        opened << path;
        co_return;
    }
};

using bench::waitUntil;

template <typename T> T *findVisible(QWidget *root, const char *name)
{
    T *found = root->findChild<T *>(QLatin1String(name));
    return found && found->isVisible() ? found : nullptr;
}

// A report as long as a real 300-page one: paragraphs of one to six lines,
// headings, and a table of six rows every 25 blocks.
QString writeReport(const QString &path)
{
    const QString sentence =
        QStringLiteral("Обследуемый пояснил обстоятельства события, указал время, место и "
                       "участников, ответы последовательны и согласуются с материалами. ");
    QString markdown;
    int blocks = 0;
    for (int table = 0; blocks < 5000; ++blocks) {
        if (blocks % 25 == 12 && table < 200) {
            markdown += QStringLiteral("| Тема | Содержание | Вывод |\n| --- | --- | --- |\n");
            for (int row = 0; row < 5; ++row)
                markdown += QStringLiteral("| Вопрос %1.%2 | %3 | Подтверждено |\n")
                                .arg(table)
                                .arg(row)
                                .arg(sentence);
            markdown += u'\n';
            ++table;
            ++blocks; // the writer puts an empty paragraph after a table
        } else if (blocks % 40 == 0) {
            markdown += QStringLiteral("## Раздел %1\n\n").arg(blocks / 40 + 1);
        } else {
            markdown += QStringLiteral("Абзац %1. ").arg(blocks) + sentence.repeated(blocks % 6 + 1)
                        + QStringLiteral("\n\n");
        }
    }
    DocxExporter().exportMarkdown(QStringLiteral("Отчет"), markdown, path);
    return path;
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

} // namespace

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    applyAppTheme(app);
    bench::BasicWorkspace<WizardPorts> workspace(QSize(1280, 860));
    const QTemporaryDir &home = workspace.home;
    // The sample reports go to the private runtime folder.
    qputenv("XDG_RUNTIME_DIR", home.filePath(QStringLiteral("run")).toUtf8());
    QDir().mkpath(home.filePath(QStringLiteral("run")));
    WizardPorts &ports = workspace.ports;
    ports.document = writeReport(home.filePath(QStringLiteral("Отчет на 300 страниц.docx")));
    PostprocessingScreenState &state = *workspace.state;
    MainWindow &window = *workspace.window;
    (void)workspace.show();
    const DocxTemplateInspection inspection = DocxTemplateService().inspect(ports.document);
    int tables = 0;
    for (const DocxTemplateBlock &block : inspection.blocks)
        tables += block.kind == DocxBlockKind::table;
    std::printf("document: %lld blocks, %d tables, %.1f MB\n",
                static_cast<long long>(inspection.blocks.size()), tables,
                QFileInfo(ports.document).size() / 1e6);

    // ---- open --------------------------------------------------------------
    DesktopTemplateWizardPorts wizard(&window);
    TemplateActions actions(state, wizard);
    auto run = actions.addDocxTemplate();
    QDialog *fileStep = nullptr;
    waitUntil(
        [&] { return (fileStep = findVisible<QDialog>(&window, kTemplateFileStepDialogName)) != nullptr; });
    auto *choose = fileStep->findChild<QPushButton *>(QStringLiteral("chooseFileButton"));
    auto *next = fileStep->findChild<QPushButton *>(QStringLiteral("nextButton"));
    QElapsedTimer clock;
    clock.start();
    QTest::mouseClick(choose, Qt::LeftButton);
    waitUntil([&] { return next->isEnabled(); });
    const qint64 read = clock.elapsed();
    TemplateEditorDialog *editor = nullptr;
    QTest::mouseClick(next, Qt::LeftButton);
    waitUntil([&] {
        editor = window.findChild<TemplateEditorDialog *>(QLatin1String(kTemplateEditorDialogName));
        return editor && editor->preview()->view()->painted();
    });
    const qint64 shown = clock.elapsed();
    std::printf(
        "open: %lld ms from choosing the file to the preview shown (reading %lld ms, opening %lld ms)\n",
        static_cast<long long>(shown), static_cast<long long>(read), static_cast<long long>(shown - read));

    // ---- scroll ------------------------------------------------------------
    TemplatePageView *view = editor->preview()->view();
    QScrollBar *bar = view->verticalScrollBar();
    std::vector<double> frames;
    QElapsedTimer frame;
    for (int value = 0; value < bar->maximum(); value += bar->pageStep()) {
        frame.restart();
        bar->setValue(value);
        view->viewport()->repaint();
        frames.push_back(double(frame.nsecsElapsed()) / 1e6);
    }
    double sum = 0;
    for (double ms : frames)
        sum += ms;
    std::printf(
        "scroll: %zu pages, %.2f ms per page on average, %.2f ms the longest; %d of %d blocks measured\n",
        frames.size(), sum / double(frames.size()), *std::max_element(frames.begin(), frames.end()),
        view->measuredCount(), int(inspection.blocks.size()));

    // ---- sample ------------------------------------------------------------
    const auto clickBlock = [&](int row) {
        const QModelIndex index = view->model()->index(row, 0);
        view->scrollTo(index, QAbstractItemView::PositionAtCenter);
        QApplication::processEvents();
        QTest::mouseClick(view->viewport(), Qt::LeftButton, Qt::NoModifier, view->visualRect(index).center());
    };
    clickBlock(2401);
    clickBlock(2409);
    auto *sampleButton = editor->findChild<QPushButton *>(QStringLiteral("previewButton"));
    std::vector<double> samples;
    for (int i = 0; i < 5; ++i) {
        const qsizetype before = ports.opened.size();
        QElapsedTimer sample;
        sample.start();
        ports.openedAt = &sample;
        QTest::mouseClick(sampleButton, Qt::LeftButton);
        waitUntil([&] { return ports.opened.size() > before && sampleButton->isEnabled(); });
        samples.push_back(double(ports.openedMs));
        QTest::qWait(2); // a new time stamp for the next sample's name
    }
    std::printf("sample: %.0f ms median from the press to the report handed to the opener (runs:",
                median(samples));
    for (double ms : samples)
        std::printf(" %.0f", ms);
    std::printf(")\n");

    editor->reject();
    waitUntil([&] { return run.isReady(); });
    return 0;
}
