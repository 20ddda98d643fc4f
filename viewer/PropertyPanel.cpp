// Placeholder bodies until this concern is built; replaced by its owner.
#include "frmXMLViewer.h"

void frmXMLViewer::ShowProperties() {}
void frmXMLViewer::lstName_Click() {}
void frmXMLViewer::txtValue_Change() {}
void frmXMLViewer::cmdAdd_Click() {}
void frmXMLViewer::cmdRemove_Click() {}
