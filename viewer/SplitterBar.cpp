#include "SplitterBar.h"

#include "SystemColors.h"

#include <QMouseEvent>

int DesignButton(Qt::MouseButton button)
{
    switch (button) {
    case Qt::LeftButton: return 1;
    case Qt::RightButton: return 2;
    case Qt::MiddleButton: return 4;
    default: return 0;
    }
}

int DesignButtons(Qt::MouseButtons buttons)
{
    return (buttons & Qt::LeftButton ? 1 : 0) | (buttons & Qt::RightButton ? 2 : 0)
           | (buttons & Qt::MiddleButton ? 4 : 0);
}

int DesignShift(Qt::KeyboardModifiers modifiers)
{
    return (modifiers & Qt::ShiftModifier ? 1 : 0) | (modifiers & Qt::ControlModifier ? 2 : 0)
           | (modifiers & Qt::AltModifier ? 4 : 0);
}

SplitterBar::SplitterBar(int index, QWidget* parent)
    : QWidget(parent)
    , m_index(index)
    , m_backColor(vbButtonFace)
{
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
    emit MouseDown(m_index, DesignButton(event->button()), DesignShift(event->modifiers()),
                   float(p.x()), float(p.y()));
}

// While a button is down Qt keeps sending moves here (mouse grab), also outside the bar.
void SplitterBar::mouseMoveEvent(QMouseEvent* event)
{
    const QPointF p = event->position();
    emit MouseMove(m_index, DesignButtons(event->buttons()), DesignShift(event->modifiers()),
                   float(p.x()), float(p.y()));
}

void SplitterBar::mouseReleaseEvent(QMouseEvent* event)
{
    const QPointF p = event->position();
    emit MouseUp(m_index, DesignButton(event->button()), DesignShift(event->modifiers()),
                 float(p.x()), float(p.y()));
}
