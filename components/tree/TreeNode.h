#pragma once

// A handle to one node of a TreeControl; empty means "nothing". Using a handle to a removed
// node raises TreeError.

#include <QString>

#include <cstdint>
#include <stdexcept>

class TreeModel;

class TreeError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

class TreeNode
{
public:
    TreeNode() = default;
    explicit operator bool() const { return m_model != nullptr; }
    bool operator==(const TreeNode&) const = default;

    QString Key() const;
    QString Text() const;
    void SetText(const QString& text);
    QString Image() const;
    QString SelectedImage() const;
    // Nothing for a top-level node.
    TreeNode Parent() const;
    // A system colour (0x80000000 + n) or a blue-green-red value.
    std::uint32_t BackColor() const;
    void SetBackColor(std::uint32_t color);
    bool Selected() const;
    // True makes it the selected node; does not raise Click.
    void SetSelected(bool selected);
    int Children() const;

private:
    friend class TreeModel;
    TreeNode(TreeModel* model, std::uint32_t id, std::uint32_t serial)
        : m_model(model)
        , m_id(id)
        , m_serial(serial)
    {}
    TreeModel* m_model = nullptr;
    std::uint32_t m_id = 0;
    std::uint32_t m_serial = 0; // the tree's epoch: slots are reused only after emptying
};
