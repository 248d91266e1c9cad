/*
 * Gives HelperModel's health methods bodies that do nothing when called.
 */
#include "HelperModel.h"

// Placeholder until health polling lands.
void HelperModel::startHealth() {}
void HelperModel::pollHealth() {}
// All three arguments are unnamed and unused, so no report reaches the model.
void HelperModel::applyHealthReport(const QPointer<HelperModel> &, const std::optional<QByteArray> &,
                                    std::optional<int>)
{
}
