#pragma once

// The image keys of the tree's nodes, which are also the only mark of a node's kind: an element
// or a text segment, each with the picture it shows while selected.

#include <QString>

inline const QString kImageNode = QStringLiteral("Node");
inline const QString kImageNodeSelected = QStringLiteral("NodeSelected");
inline const QString kImageText = QStringLiteral("Text");
inline const QString kImageTextSelected = QStringLiteral("TextSelected");
