#pragma once

// Where TreeControl::Add puts a node, relative to the node it names.

enum TreeRelationship : int {
    tvwFirst = 0,    // first child of the relative's parent
    tvwLast = 1,     // last child of the relative's parent
    tvwNext = 2,     // right after the relative
    tvwPrevious = 3, // right before the relative
    tvwChild = 4,    // last child of the relative
};
