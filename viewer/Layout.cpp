// Placeholder bodies until this concern is built; replaced by its owner.
#include "frmXMLViewer.h"

void frmXMLViewer::PlaceSplitter() {}
void frmXMLViewer::Form_Resize() {}
void frmXMLViewer::Splitter_MouseDown(int, int, int, float, float) {}
void frmXMLViewer::Splitter_MouseMove(int, int, int, float, float) {}
void frmXMLViewer::Splitter_MouseUp(int, int, int, float, float) {}
QPoint frmXMLViewer::ClientPointToScreen(int x, int y) const { return {x, y}; }
