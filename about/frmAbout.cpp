#include "frmAbout.h"

#include "Platform.h"
#include "Resources.h"
#include "SystemColors.h"

#include <QDesktopServices>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPushButton>
#include <QScreen>

#include <algorithm>
#include <cmath>

namespace {

constexpr int kTwipsPerPixel = 15;
constexpr std::uint32_t kBlack = 0x000000;
constexpr double kReadableContrast = 4.5;      // for normal-size text
constexpr std::uint32_t kLinkBlue = 0xFF0000;  // blue-green-red
constexpr std::uint32_t kLinkHover = 0xFF00FF; // magenta

const char* const kLinkCaption = "shop.tarvo.example?txtSearch=Tarvo_XMLViewer";
const char* const kLinkAddress = "https://shop.tarvo.example/?txtSearch=Tarvo_XMLViewer";

frmAbout::LinkOpener& linkOpener()
{
    static frmAbout::LinkOpener opener;
    return opener;
}

// The dialog's fixed geometry is recorded in twips.
QRect FromTwips(int left, int top, int width, int height)
{
    return {left / kTwipsPerPixel, top / kTwipsPerPixel, width / kTwipsPerPixel,
            height / kTwipsPerPixel};
}

QLabel* MakeLabel(QWidget* parent, const QString& caption, const QRect& geometry)
{
    auto* label = new QLabel(caption, parent);
    label->setGeometry(geometry);
    label->setFont(QFont(QStringLiteral("MS Sans Serif"), 12));
    label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    label->setWordWrap(true);
    return label;
}

// Relative luminance and contrast ratio as the accessibility guidelines define them.
double Luminance(const QColor& colour)
{
    const auto channel = [](double v) {
        return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * channel(colour.redF()) + 0.7152 * channel(colour.greenF())
           + 0.0722 * channel(colour.blueF());
}

double Contrast(const QColor& a, const QColor& b)
{
    const double la = Luminance(a), lb = Luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// Which fixed colours give way on which backgrounds: the texts on any background they do not
// read on; the link's blue and hover magenta (its look on the usual light grey, where the
// magenta is faint but known) only on dark backgrounds.
enum class Keep { WhereReadable, OnLightBackgrounds };

// The fixed colour where it reads on background; else the same hue lightened (or darkened)
// until it does, or at last white or black.
QColor Readable(const QColor& fixed, const QColor& background, Keep keep)
{
    const bool darkBackground = Luminance(background) < 0.18;
    if (Contrast(fixed, background) >= kReadableContrast
        || (keep == Keep::OnLightBackgrounds && !darkBackground))
        return fixed;
    QColor colour = fixed;
    for (int step = 0; step < 12; ++step) {
        // black has no hue to lighten: start it from a dark grey
        if (darkBackground && colour.value() == 0)
            colour = QColor(0x40, 0x40, 0x40);
        colour = darkBackground ? colour.lighter(130) : colour.darker(130);
        if (Contrast(colour, background) >= kReadableContrast)
            return colour;
    }
    return Contrast(Qt::white, background) > Contrast(Qt::black, background) ? QColor(Qt::white)
                                                                             : QColor(Qt::black);
}

void SetTextColor(QWidget* widget, std::uint32_t color, Keep keep = Keep::WhereReadable)
{
    QPalette pal = widget->palette();
    const QColor background = widget->window()->palette().color(QPalette::Window);
    pal.setColor(QPalette::WindowText, Readable(ColorFromOle(color), background, keep));
    widget->setPalette(pal);
}

} // namespace

frmAbout::frmAbout(QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint | Qt::CustomizeWindowHint
                          | Qt::WindowTitleHint | Qt::WindowCloseButtonHint)
{
    setWindowTitle(QStringLiteral("About MyApp"));
    setWindowIcon(Resources::AppIcon());
    setFixedSize(6675 / kTwipsPerPixel, 4050 / kTwipsPerPixel);

    // Created in tab order.
    cmdOK = new QPushButton(QStringLiteral("OK"), this);
    cmdOK->setGeometry(FromTwips(4320, 3480, 1260, 465));
    cmdOK->setDefault(true);

    picIcon = new QLabel(this);
    picIcon->setGeometry(FromTwips(240, 240, 540, 540));
    picIcon->setPixmap(Resources::AppIcon().pixmap(32, 32));
    picIcon->setAlignment(Qt::AlignLeft | Qt::AlignTop);

    lblDescription = MakeLabel(this, QStringLiteral("XML Data Viewer/Editor"),
                               FromTwips(1080, 1440, 3885, 1170));
    SetTextColor(lblDescription, kBlack);
    lblTitle = MakeLabel(this, QStringLiteral("Application Title"),
                         FromTwips(1080, 240, 3885, 480));
    SetTextColor(lblTitle, kBlack);
    lblVersion = MakeLabel(this, QStringLiteral("Version"), FromTwips(1080, 840, 3885, 345));

    lblLink = MakeLabel(this, QString::fromLatin1(kLinkCaption), FromTwips(120, 2880, 6495, 375));
    lblLink->setWordWrap(false);
    QFont linkFont = lblLink->font();
    linkFont.setUnderline(true);
    lblLink->setFont(linkFont);
    lblLink->setCursor(Qt::PointingHandCursor);
    setLinkColor(kLinkBlue);

    // The link changes colour on a bare move, so both it and the dialog's surface must see
    // moves without a button held. Moves over any control stay with that control: over a label
    // they would otherwise reach the dialog and count as a move over its bare surface.
    setMouseTracking(true);
    lblLink->setMouseTracking(true);
    lblLink->installEventFilter(this);
    for (QWidget* control : {static_cast<QWidget*>(cmdOK), static_cast<QWidget*>(picIcon),
                             static_cast<QWidget*>(lblDescription), static_cast<QWidget*>(lblTitle),
                             static_cast<QWidget*>(lblVersion), static_cast<QWidget*>(lblLink)})
        control->setAttribute(Qt::WA_NoMousePropagation);

    // For assistive technology: the labels read their own text; what each control is for.
    cmdOK->setAccessibleDescription(QStringLiteral("Closes this window."));
    picIcon->setAccessibleName(QStringLiteral("Program icon"));
    picIcon->setAccessibleDescription(QStringLiteral("The program's icon."));
    lblTitle->setAccessibleDescription(QStringLiteral("The program's name."));
    lblVersion->setAccessibleDescription(QStringLiteral("The program's version."));
    lblDescription->setAccessibleDescription(QStringLiteral("What the program is."));
    lblLink->setAccessibleDescription(
        QStringLiteral("The shop's page for this program; a click opens it in the web browser."));

    connect(cmdOK, &QPushButton::clicked, this, &frmAbout::cmdOK_Click);
}

void frmAbout::ShowModal(QWidget* parent)
{
    frmAbout dialog(parent);
    dialog.Form_Load();
    dialog.centreOnScreen();
    dialog.exec();
}

void frmAbout::Form_Load()
{
    setWindowTitle(QStringLiteral("About ") + App::Title());
    lblVersion->setText(QStringLiteral("Version %1.%2.%3")
                            .arg(App::Major())
                            .arg(App::Minor())
                            .arg(App::Revision()));
    lblTitle->setText(App::Title());
}

void frmAbout::cmdOK_Click()
{
    accept();
}

void frmAbout::lblLink_MouseMove()
{
    setLinkColor(kLinkHover);
}

void frmAbout::Form_MouseMove()
{
    setLinkColor(kLinkBlue);
}

void frmAbout::lblLink_Click()
{
    const QUrl url = LinkUrl();
    if (linkOpener())
        linkOpener()(url);
    else
        QDesktopServices::openUrl(url);
}

QUrl frmAbout::LinkUrl()
{
    return QUrl(QString::fromLatin1(kLinkAddress));
}

void frmAbout::SetLinkOpener(LinkOpener opener)
{
    linkOpener() = std::move(opener);
}

void frmAbout::keyPressEvent(QKeyEvent* event)
{
    // Esc presses the cancel button, which is OK itself.
    if (event->key() == Qt::Key_Escape && event->modifiers() == Qt::NoModifier) {
        cmdOK->click();
        return;
    }
    QDialog::keyPressEvent(event);
}

void frmAbout::mouseMoveEvent(QMouseEvent* event)
{
    Form_MouseMove();
    QDialog::mouseMoveEvent(event);
}

bool frmAbout::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == lblLink) {
        if (event->type() == QEvent::MouseMove) {
            lblLink_MouseMove();
        } else if (event->type() == QEvent::MouseButtonRelease) {
            const auto* mouse = static_cast<QMouseEvent*>(event);
            if (mouse->button() == Qt::LeftButton
                && lblLink->rect().contains(mouse->position().toPoint()))
                lblLink_Click();
        }
    }
    return QDialog::eventFilter(watched, event);
}

void frmAbout::setLinkColor(std::uint32_t color)
{
    m_linkColor = color;
    SetTextColor(lblLink, color, Keep::OnLightBackgrounds);
}

void frmAbout::centreOnScreen()
{
    QScreen* screen = parentWidget() ? parentWidget()->screen() : QGuiApplication::primaryScreen();
    if (!screen)
        return;
    const QRect area = screen->availableGeometry();
    move(area.center() - QPoint(width() / 2, height() / 2));
}
