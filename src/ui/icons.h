#pragma once

// Icons of the application: glyphs of the Material Icons font (Apache-2.0,
// Debian's fonts-material-design-icons-iconfont), embedded as a Qt resource
// and drawn in any colour and size. An Icon's value is the glyph's code
// point, so a glyph not listed here can be used as Icon(0xe...).

#include <QColor>
#include <QFont>
#include <QIcon>
#include <QPixmap>

class QPainter;
class QRectF;

namespace nuv {

enum class Icon : char16_t {
    add = 0xe145,
    addCircle = 0xe147,
    arrowDown = 0xe313,     // keyboard_arrow_down
    arrowUp = 0xe316,       // keyboard_arrow_up
    arrowDownward = 0xe5db, // arrow_downward
    arrowUpward = 0xe5d8,   // arrow_upward
    article = 0xef42,
    checkCircle = 0xe86c,
    checkCircleOutline = 0xe92d,
    check = 0xe5ca,
    chevronLeft = 0xe5cb,
    chevronRight = 0xe5cc,
    close = 0xe5cd,
    cloud = 0xe2bd,
    computer = 0xe30a,
    copy = 0xe14d,      // content_copy
    copyAll = 0xe2ec,   // copy_all
    deleteBin = 0xe872, // delete
    deleteOutline = 0xe92e,
    deleteSweep = 0xe16c,
    description = 0xe873, // a document with lines
    document = 0xe24d,    // insert_drive_file
    download = 0xf090,
    dropDown = 0xe5c5, // arrow_drop_down
    edit = 0xe3c9,
    error = 0xe000,
    errorOutline = 0xe001,
    expandMore = 0xe5cf,
    folder = 0xe2c7,
    folderOpen = 0xe2c8,
    help = 0xe887,
    helpOutline = 0xe8fd,
    hourglass = 0xea5b, // hourglass_top
    info = 0xe88e,
    infoOutline = 0xe88f,
    key = 0xe0da, // vpn_key
    lock = 0xe897,
    memory = 0xe322,
    noteAdd = 0xe89c,
    openInNew = 0xe89e,
    refresh = 0xe5d5,
    save = 0xe161,
    search = 0xe8b6,
    settings = 0xe8b8,
    sparkle = 0xe65f, // auto_awesome
    stop = 0xe047,
    stopCircle = 0xef71,
    storage = 0xe1db,
    tableChart = 0xe265,
    tune = 0xe429,
    uploadFile = 0xe9fc,
    visibility = 0xe8f4,
    visibilityOff = 0xe8f5,
    warning = 0xe002,
    warningAmber = 0xf083,
};

// The icon font in a pixel size.
QFont iconFont(qreal pixelSize);
// Whether the icon font is available (it is embedded; false only when its
// resource is missing).
bool iconFontAvailable();

// Paints the glyph centred in the rectangle, as large as its shorter side.
void paintIcon(QPainter &painter, Icon icon, const QRectF &rect, const QColor &color);

// The glyph on a transparent square of `size` logical pixels, drawn for a
// screen of the given device pixel ratio.
QPixmap iconPixmap(Icon icon, int size, const QColor &color, qreal devicePixelRatio = 1.0);

// A scalable icon in a colour; the disabled state uses disabledColor (or the
// colour at 38 % opacity when none is given).
QIcon makeIcon(Icon icon, const QColor &color, const QColor &disabledColor = QColor());

} // namespace nuv
