/*
 * Each TreeNode accessor is passed on to the TreeModel that issued the handle, which does the
 * work. A handle with no model (default-constructed) throws TreeError before any model is reached.
 * The model then rejects handles whose node is gone.
 */
#include "TreeNode.h"

#include "TreeModel.h"

namespace {

// Handles a null model in one place, so every accessor fails the same way on an empty handle.
TreeModel& ModelOf(TreeModel* model)
{
    if (model == nullptr)
        throw TreeError("No node: the node reference is empty");
    return *model;
}

} // namespace

QString TreeNode::Key() const
{
    return ModelOf(m_model).key(*this);
}

QString TreeNode::Text() const
{
    return ModelOf(m_model).text(*this);
}

void TreeNode::SetText(const QString& text)
{
    ModelOf(m_model).setText(*this, text);
}

QString TreeNode::Image() const
{
    return ModelOf(m_model).image(*this);
}

QString TreeNode::SelectedImage() const
{
    return ModelOf(m_model).selectedImage(*this);
}

TreeNode TreeNode::Parent() const
{
    return ModelOf(m_model).parentOf(*this);
}

std::uint32_t TreeNode::BackColor() const
{
    return ModelOf(m_model).backColor(*this);
}

void TreeNode::SetBackColor(std::uint32_t color)
{
    ModelOf(m_model).setBackColor(*this, color);
}

bool TreeNode::Selected() const
{
    return ModelOf(m_model).isSelected(*this);
}

void TreeNode::SetSelected(bool selected)
{
    ModelOf(m_model).setNodeSelected(*this, selected);
}

int TreeNode::Children() const
{
    return ModelOf(m_model).childCount(*this);
}
