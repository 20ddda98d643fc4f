#pragma once

// SIGTERM (logout, shutdown, kill) and the session manager's end of the session reach the
// window's close path, which keeps the unsaved changes in their recovery journal and asks
// nothing: nobody would be there to answer.

class frmXMLViewer;

// Once, before the event loop runs; window must outlive the loop.
void EndWithSession(frmXMLViewer& window);
