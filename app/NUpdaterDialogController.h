#pragma once

#include "app/NUpdaterUIController.h"

// The base of the updater's dialog controllers: it adds nothing to the
// interface and stands between it and the desktop's implementation.
class NUpdaterDialogController : public NUpdaterUIController {
    N_CLASS(NUpdaterDialogController, NUpdaterUIController)
public:
    ~NUpdaterDialogController() override = default;

protected:
    NUpdaterDialogController() = default;
};
