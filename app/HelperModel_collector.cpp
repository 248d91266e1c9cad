#include "HelperModel.h"

// Placeholder until collector supervision lands.
bool HelperModel::hasProcess() const { return false; }
void HelperModel::start() {}
void HelperModel::stop() {}
void HelperModel::stopCollectorOnPort() {}
