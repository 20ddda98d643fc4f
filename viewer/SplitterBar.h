#pragma once

// The splitter bar: a plain picture box whose mouse events are reported as (index, button,
// shift, x, y): button and shift as the mouse-button and shift-key codes of MouseCodes.h, x and
// y in pixels relative to the bar.

#include <QWidget>

#include <cstdint>

class SplitterBar : public QWidget
{
    Q_OBJECT
public:
    SplitterBar(int index, QWidget* parent = nullptr);

    int Index() const { return m_index; }
    // Free text kept with the control; the drag keeps its visuals flag here.
    QString Tag = QStringLiteral("0");
    std::uint32_t BackColor() const { return m_backColor; }
    void SetBackColor(std::uint32_t color);
    // Brings the bar to the front of its siblings.
    void ZOrder() { raise(); }

signals:
    // button: 1 left, 2 right, 4 middle; shift: 1 Shift, 2 Ctrl, 4 Alt.
    void MouseDown(int index, int button, int shift, float x, float y);
    void MouseMove(int index, int button, int shift, float x, float y);
    void MouseUp(int index, int button, int shift, float x, float y);

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    int m_index;
    std::uint32_t m_backColor;
};
