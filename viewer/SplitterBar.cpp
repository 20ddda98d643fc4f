/*
 * Paints the bar in a colour given as a 32-bit code, converted by ColorFromOle, and passes Qt's
 * press, move and release events on as MouseDown, MouseMove and MouseUp signals carrying the bar's
 * index, the button and shift codes and the pointer position as floats.
 */
#include "SplitterBar.h"

#include "MouseCodes.h"
#include "SystemColors.h"

#include <QMouseEvent>

SplitterBar::SplitterBar(int index, QWidget* parent)
    : QWidget(parent)
    , m_index(index)
    , m_backColor(vbButtonFace)
{
    // Without this the Window colour that SetBackColor puts in the palette is never painted behind
    // the bar.
    setAutoFillBackground(true);
    SetBackColor(vbButtonFace);
}

void SplitterBar::SetBackColor(std::uint32_t color)
{
    m_backColor = color;
    QPalette pal = palette();
    pal.setColor(QPalette::Window, ColorFromOle(color));
    setPalette(pal);
}

void SplitterBar::mousePressEvent(QMouseEvent* event)
{
    const QPointF p = event->position();
    emit MouseDown(m_index, MouseButtonCode(event->button()), ShiftKeyCodes(event->modifiers()),
                   float(p.x()), float(p.y()));
}

// While a button is down Qt keeps sending moves here (mouse grab), also outside the bar.
void SplitterBar::mouseMoveEvent(QMouseEvent* event)
{
    const QPointF p = event->position();
    // A move has no button of its own: every button held at the time is reported.
    emit MouseMove(m_index, MouseButtonCodes(event->buttons()), ShiftKeyCodes(event->modifiers()),
                   float(p.x()), float(p.y()));
}

void SplitterBar::mouseReleaseEvent(QMouseEvent* event)
{
    const QPointF p = event->position();
    emit MouseUp(m_index, MouseButtonCode(event->button()), ShiftKeyCodes(event->modifiers()),
                 float(p.x()), float(p.y()));
}
