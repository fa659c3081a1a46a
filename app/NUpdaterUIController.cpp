#include "app/NUpdaterUIController.h"

NUpdaterUIController::NUpdaterUIController() = default;

NUpdaterUIController::~NUpdaterUIController() = default;
