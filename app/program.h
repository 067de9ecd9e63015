// The program: start-up order, the message loop and shutdown.
#pragma once

#include <memory>

#include "media/frm_lumavex.h"

namespace program {

// Creates the main window and runs FormCreate inside the guard. An error while the layout is
// built escapes (the caller ends the program with it); one in FormCreate is shown and the rest
// of FormCreate is skipped.
std::unique_ptr<TFrmLumavex> createMainWindow();

// Shows the window minimised; FormShow runs as part of it.
void showMainWindow(TFrmLumavex& form);

// Destroys the window, then releases the pipeline's references in their order.
void shutdown(std::unique_ptr<TFrmLumavex> form);

// The whole program; returns the process's exit code.
int run(int argc, char** argv);

}  // namespace program
