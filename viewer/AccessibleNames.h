#pragma once

// What assistive technology (a screen reader, say) is told about each control of the main
// window: a name, a description, and which label names which field.

class frmXMLViewer;

void DescribeControls(frmXMLViewer& window);
