#pragma once

// What assistive technology sees of a TextBox: an editable, multi-line text it can read, move
// the caret and select in, and edit unless the box is read-only.

// Registers the accessible interface of TextBox and of every class derived from it; once is
// enough, more calls do nothing.
void InstallTextBoxAccessible();
