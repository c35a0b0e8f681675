// The program itself on a private X server, its accessible objects on a
// private session bus: what its banner under the document says is read from
// outside, as a screen reader reads it. A refusal of the operator's file
// stays there while the program connects on its own, and a second start
// hands over a path the running program then refuses in words.

#include "app/accessibility_bus.h"
#include "app/program_fixture.h"
#include "app/x_session.h"
#include "support/qt_printers.h"

#include <QDir>

#include <sys/stat.h>

namespace nuv::test {
namespace {

// The accessible descriptions the program gives the banner's text and the
// connect button once the back-end is ready.
const QString kBannerText = QStringLiteral("Сообщение");
const QString kConnected = QStringLiteral("Отключить LLM");
const QString kDisconnected = QStringLiteral("Подключить LLM");

class ProgramBannerTest : public ProgramFixture {
protected:
    std::unique_ptr<XSession> x;
    std::unique_ptr<AccessibilityBus> bus;
    QProcess external; // the fake llama-server as the external provider

    void SetUp() override
    {
        x = XSession::start();
        ASSERT_TRUE(x) << "Xvfb did not start";
        QDir().mkpath(path(QStringLiteral("bus")));
        bus = AccessibilityBus::start(path(QStringLiteral("bus")));
        ASSERT_TRUE(bus) << "dbus-daemon did not start";
    }

    void TearDown() override
    {
        ProgramFixture::TearDown();
        if (external.state() != QProcess::NotRunning) {
            external.kill();
            external.waitForFinished();
        }
    }

    void adjustEnvironment(QProcessEnvironment &environment) const override
    {
        environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
        environment.insert(QStringLiteral("DISPLAY"), x->display());
        environment.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), bus->address());
        environment.insert(QStringLiteral("QT_LINUX_ACCESSIBILITY_ALWAYS_ON"), QStringLiteral("1"));
        environment.insert(QStringLiteral("USERNAME"), QStringLiteral("banner-test"));
    }

    // The fake llama-server, started by the test, serves as the external
    // provider the program connects to at start.
    void configureExternalServer()
    {
        configure(true, {{"provider", "external"},
                         {"auto_connect", true},
                         {"external_server_url", QStringLiteral("http://127.0.0.1:%1/v1").arg(port)},
                         {"external_model", "model"}});
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.remove(QStringLiteral("FAKE_LLAMA_SCENARIO"));
        environment.remove(QStringLiteral("FAKE_LLAMA_RECORD"));
        external.setProcessEnvironment(environment);
        external.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        external.setStandardOutputFile(QProcess::nullDevice());
        external.start(QStringLiteral(NUV_FAKE_LLAMA_SERVER),
                       {QStringLiteral("--model"),
                        path(QStringLiteral("appdata/NUV_vudozorad/models/model.gguf")),
                        QStringLiteral("--host"), QStringLiteral("127.0.0.1"), QStringLiteral("--port"),
                        QString::number(port)});
        ASSERT_TRUE(external.waitForStarted());
        ASSERT_TRUE(HttpTestServer::waitUntil([this] { return serverListens(); }, kStartLimit));
    }

    // Waits until an object with the description shows, while the program runs.
    bool waitForDescription(const QString &description)
    {
        return HttpTestServer::waitUntil(
                   [&] {
                       return program.state() != QProcess::Running
                              || bus->findByDescription(description).has_value();
                   },
                   kStartLimit)
               && program.state() == QProcess::Running;
    }

    QString bannerText() const
    {
        const std::optional<AccessibleObject> banner = bus->findByDescription(kBannerText);
        return banner ? banner->name : QString();
    }
};

// Started with a transcript it cannot read while it connects to its external
// server on its own: once connected, the banner still says why the file was
// refused.
TEST_F(ProgramBannerTest, ARefusedStartUpTranscriptOutlastsTheAutomaticConnection)
{
    struct Case {
        const char *name;
        const char *file;
        const char *message; // %1: the path
    };
    const Case cases[] = {
        {"FIFO", "поток.nuv", "Не удалось открыть файл: %1 (это не обычный файл)."},
        {"folder", "папка.nuv", "Не удалось открыть файл: %1 (это папка, а не файл)."},
        {"not UTF-8", "cp1251.nuv", "Не удалось прочитать файл: %1 (текст не в кодировке UTF-8)."},
    };
    configureExternalServer();
    const QString fifo = path(QString::fromUtf8(cases[0].file));
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    ASSERT_TRUE(QDir().mkpath(path(QString::fromUtf8(cases[1].file))));
    writeFile(path(QString::fromUtf8(cases[2].file)),
              "{\"_meta\":{\"format\":\"nuv_transcript\"}}\n\xcf\xf0\xe8\n");

    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const QString file = path(QString::fromUtf8(c.file));
        program.setArguments({file});
        startProgram();
        ASSERT_TRUE(waitForDescription(kConnected))
            << "the program did not connect; " << configText().toStdString();
        EXPECT_EQ(bannerText(), QString::fromUtf8(c.message).arg(nativePath(file)));
        program.kill();
        program.waitForFinished();
    }
}

// A second start with a folder named like a transcript: it hands the path
// over and ends; the running program says why it cannot open it.
TEST_F(ProgramBannerTest, ASecondStartHandsOverAFolderAndTheRunningProgramSaysWhy)
{
    configure(true, {{"provider", "kvor"}, {"auto_connect", false}});
    startProgram();
    ASSERT_TRUE(waitForDescription(kDisconnected));
    const QString folder = path(QStringLiteral("Допрос.nuv"));
    ASSERT_TRUE(QDir().mkpath(folder));

    QProcess second;
    second.setProcessEnvironment(program.processEnvironment());
    second.setWorkingDirectory(program.workingDirectory());
    second.setProcessChannelMode(QProcess::ForwardedChannels);
    second.start(QStringLiteral(NUV_APP_PATH), {folder});
    ASSERT_TRUE(second.waitForFinished(int(std::chrono::milliseconds(kEndLimit).count())));
    EXPECT_EQ(second.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(second.exitCode(), 0);

    const QString expected =
        QStringLiteral("Не удалось открыть файл: %1 (это папка, а не файл).").arg(nativePath(folder));
    EXPECT_TRUE(HttpTestServer::waitUntil([&] { return bannerText() == expected; }, kEndLimit))
        << bannerText().toStdString();
    EXPECT_EQ(program.state(), QProcess::Running);
}

} // namespace
} // namespace nuv::test
