// Looks at the screen from the Windows side for the end-to-end run of the
// installed application (tools/run-windows-e2e); started from the program
// folder, it uses the program's Qt.
//
//   text_probe find <shot.png> <font file> <pixel size> <word>...
//       Takes a screenshot (saved as shot.png) and looks for each word drawn
//       in the font of the file: the word is drawn from that file as Qt
//       draws it, and for comparison in Tahoma and in Qt's fallback face;
//       each is sought on the screen by normalised cross-correlation. Prints
//       one line per word: "<word> <x> <y> <score> <tahoma> <fallback>" (x, y
//       the middle of the best place). Exit 0 when every word is found in the
//       font's drawing, clearly better than in the others.
//   text_probe click <x> <y> left|right   a click at the screen point
//   text_probe escape               presses Escape
#include <QFont>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QPixmap>
#include <QScreen>
#include <QStringList>

#include <windows.h>

#include <shellapi.h>

#include <cmath>
#include <cstdio>
#include <vector>

namespace {

// A word drawn in the font is taken as found from this score on, and when it
// beats the other faces by this margin.
constexpr double kFoundScore = 0.9;
constexpr double kMargin = 0.05;

struct Gray {
    int width = 0;
    int height = 0;
    std::vector<float> pixels;
    float at(int x, int y) const { return pixels[size_t(y) * size_t(width) + size_t(x)]; }
};

Gray toGray(const QImage &image)
{
    const QImage rgb = image.convertToFormat(QImage::Format_RGB32);
    Gray gray{rgb.width(), rgb.height(), {}};
    gray.pixels.reserve(size_t(rgb.width()) * size_t(rgb.height()));
    for (int y = 0; y < rgb.height(); ++y) {
        const auto *line = reinterpret_cast<const QRgb *>(rgb.constScanLine(y));
        for (int x = 0; x < rgb.width(); ++x)
            gray.pixels.push_back(float(qGray(line[x])));
    }
    return gray;
}

// The word in black on white, cut to its ink with a pixel of margin.
Gray drawWord(const QString &word, const QFont &font)
{
    QImage image(font.pixelSize() * (word.size() + 4), font.pixelSize() * 3, QImage::Format_RGB32);
    image.fill(Qt::white);
    {
        QPainter painter(&image);
        painter.setFont(font);
        painter.setPen(Qt::black);
        painter.drawText(QPoint(font.pixelSize(), font.pixelSize() * 2), word);
    }
    int left = image.width(), right = -1, top = image.height(), bottom = -1;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            if (qGray(image.pixel(x, y)) < 250) {
                left = std::min(left, x);
                right = std::max(right, x);
                top = std::min(top, y);
                bottom = std::max(bottom, y);
            }
    if (right < 0)
        return {};
    return toGray(image.copy(QRect(QPoint(left - 1, top - 1), QPoint(right + 1, bottom + 1))));
}

struct Match {
    double score = -1;
    int x = 0;
    int y = 0;
};

// The best place of the template on the screen by normalised
// cross-correlation, which takes any colour of text and ground.
Match bestMatch(const Gray &screen, const Gray &word)
{
    Match best;
    if (word.width == 0 || word.width > screen.width || word.height > screen.height)
        return best;
    const double n = double(word.width) * word.height;
    double wordSum = 0, wordSquares = 0;
    for (const float v : word.pixels) {
        wordSum += v;
        wordSquares += double(v) * v;
    }
    const double wordMean = wordSum / n;
    const double wordSpread = std::sqrt(wordSquares - n * wordMean * wordMean);
    std::vector<float> centred;
    for (const float v : word.pixels)
        centred.push_back(float(v - wordMean));

    // Sums of the screen and of its squares over every rectangle.
    const int w = screen.width + 1;
    std::vector<double> sum(size_t(w) * size_t(screen.height + 1)), squares(sum.size());
    for (int y = 0; y < screen.height; ++y)
        for (int x = 0; x < screen.width; ++x) {
            const double v = screen.at(x, y);
            const size_t i = size_t(y + 1) * w + size_t(x + 1);
            sum[i] = v + sum[i - 1] + sum[i - w] - sum[i - w - 1];
            squares[i] = v * v + squares[i - 1] + squares[i - w] - squares[i - w - 1];
        }
    const auto box = [&](const std::vector<double> &table, int x, int y) {
        const size_t a = size_t(y) * w + size_t(x);
        const size_t b = size_t(y + word.height) * w + size_t(x + word.width);
        const size_t c = size_t(y) * w + size_t(x + word.width);
        const size_t d = size_t(y + word.height) * w + size_t(x);
        return table[b] - table[c] - table[d] + table[a];
    };

    for (int y = 0; y + word.height <= screen.height; ++y)
        for (int x = 0; x + word.width <= screen.width; ++x) {
            const double s = box(sum, x, y);
            const double spread = std::sqrt(std::max(0.0, box(squares, x, y) - s * s / n));
            if (spread < 1e-3 * n) // a flat ground holds no word
                continue;
            double cross = 0;
            for (int j = 0; j < word.height; ++j) {
                const float *row = &screen.pixels[size_t(y + j) * size_t(screen.width) + size_t(x)];
                const float *tpl = &centred[size_t(j) * size_t(word.width)];
                for (int i = 0; i < word.width; ++i)
                    cross += double(row[i]) * tpl[i];
            }
            const double score = cross / (spread * wordSpread);
            if (score > best.score)
                best = {score, x + word.width / 2, y + word.height / 2};
        }
    return best;
}

QFont sized(const QString &family, int pixelSize)
{
    QFont font(family);
    font.setPixelSize(pixelSize);
    font.setHintingPreference(QFont::PreferVerticalHinting); // as the application draws
    return font;
}

int find(int argc, char *argv[])
{
    if (argc < 6)
        return 2;
    const QString shotPath = QString::fromLocal8Bit(argv[2]);
    const int families = QFontDatabase::addApplicationFont(QString::fromLocal8Bit(argv[3]));
    if (families < 0) {
        std::fprintf(stderr, "text_probe: cannot load the font %s\n", argv[3]);
        return 2;
    }
    const QString family = QFontDatabase::applicationFontFamilies(families).value(0);
    const int pixelSize = QString::fromLocal8Bit(argv[4]).toInt();

    const QPixmap shot = QGuiApplication::primaryScreen()->grabWindow(0);
    shot.save(shotPath);
    const Gray screen = toGray(shot.toImage());

    // The arguments reach main() in the ANSI code page; the wide command line
    // keeps every letter.
    QStringList words;
    int count = 0;
    wchar_t **wide = CommandLineToArgvW(GetCommandLineW(), &count);
    for (int i = 5; i < count; ++i)
        words += QString::fromWCharArray(wide[i]);
    LocalFree(wide);

    int status = 0;
    for (const QString &word : words) {

        const Match inFont = bestMatch(screen, drawWord(word, sized(family, pixelSize)));
        const Match inTahoma = bestMatch(screen, drawWord(word, sized(QStringLiteral("Tahoma"), pixelSize)));
        const Match inFallback =
            bestMatch(screen, drawWord(word, sized(QStringLiteral("No Such Face Anywhere"), pixelSize)));
        std::printf("%s %d %d %.3f %.3f %.3f\n", word.toUtf8().constData(), inFont.x, inFont.y, inFont.score,
                    inTahoma.score, inFallback.score);
        if (inFont.score < kFoundScore || inFont.score < inTahoma.score + kMargin
            || inFont.score < inFallback.score + kMargin)
            status = 1;
    }
    return status;
}

void sendMouse(DWORD flags)
{
    INPUT input{};
    input.type = INPUT_MOUSE;
    input.mi.dwFlags = flags;
    SendInput(1, &input, sizeof(input));
}

void sendKey(WORD key, bool up)
{
    INPUT input{};
    input.type = INPUT_KEYBOARD;
    input.ki.wVk = key;
    input.ki.dwFlags = up ? KEYEVENTF_KEYUP : 0;
    SendInput(1, &input, sizeof(input));
}

} // namespace

int main(int argc, char *argv[])
{
    if (argc == 5 && qstrcmp(argv[1], "click") == 0) {
        const bool right = qstrcmp(argv[4], "right") == 0;
        SetCursorPos(atoi(argv[2]), atoi(argv[3]));
        sendMouse(right ? MOUSEEVENTF_RIGHTDOWN : MOUSEEVENTF_LEFTDOWN);
        sendMouse(right ? MOUSEEVENTF_RIGHTUP : MOUSEEVENTF_LEFTUP);
        return 0;
    }
    if (argc == 2 && qstrcmp(argv[1], "escape") == 0) {
        sendKey(VK_ESCAPE, false);
        sendKey(VK_ESCAPE, true);
        return 0;
    }
    if (argc >= 2 && qstrcmp(argv[1], "find") == 0) {
        QGuiApplication application(argc, argv);
        return find(argc, argv);
    }
    std::fputs(
        "usage: text_probe find <shot.png> <font file> <pixel size> <word>... | click <x> <y> left|right | "
        "escape\n",
        stderr);
    return 2;
}
