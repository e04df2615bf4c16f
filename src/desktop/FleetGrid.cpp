#include "desktop/FleetGrid.hpp"

#include <QMetaObject>

#include "shell/Admin.hpp"

namespace vesk {
namespace {
const char* const kHeaders[TFleetGridModel::kColumns] = {"Robot", "Instance", "Status"};
}

void TFleetGridModel::SetRows(std::vector<TFleetRobotRow> rows) {
    beginResetModel();
    Rows = std::move(rows);
    endResetModel();
    SetFailure({});
}

void TFleetGridModel::SetFailure(const QString& why) {
    if (why != Why) emit FailureChanged(why);
    Why = why;
}

int TFleetGridModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(Rows.size());
}

int TFleetGridModel::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : kColumns;
}

QVariant TFleetGridModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= rowCount() ||
        (role != Qt::DisplayRole && role != Qt::EditRole))
        return {};
    const TFleetRobotRow& r = Rows[static_cast<std::size_t>(index.row())];
    switch (index.column()) {
        case 0:
            return QString::fromStdString(r.Robot);
        case 1:
            return r.Instance.empty() ? QString("-") : QString::fromStdString(r.Instance);
        default:
            return QString::fromStdString(FleetStateText(r));
    }
}

QVariant TFleetGridModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation == Qt::Horizontal && role == Qt::DisplayRole && section >= 0 &&
        section < kColumns)
        return QString(kHeaders[section]);
    return QAbstractTableModel::headerData(section, orientation, role);
}

TFleetReader::TFleetReader(std::string url, TFleetGridModel& model, int intervalMs)
    : Url(std::move(url)),
      Model(model),
      IntervalMs(intervalMs),
      Thread([this](std::stop_token stop) { Run(stop); }) {}

TFleetReader::~TFleetReader() {
    Thread.request_stop();
    Wake.notify_all();
}

void TFleetReader::Run(std::stop_token stop) {
    std::unique_ptr<TIMDatabase> db;
    while (!stop.stop_requested()) {
        std::vector<TFleetRobotRow> rows;
        QString failure;
        try {
            if (!db) db = std::make_unique<TIMDatabase>(Url);
            rows = TIMFleetStatus(*db).Robots();
        } catch (const std::exception& e) {
            // The engine's text names the host, never the URL's password.
            failure = QString("Cannot read the fleet's status: ") + e.what();
            db.reset();
        }
        // Dropped by Qt when the model is gone before it runs.
        QMetaObject::invokeMethod(
            &Model,
            [model = &Model, rows = std::move(rows), failure]() mutable {
                if (failure.isEmpty())
                    model->SetRows(std::move(rows));
                else
                    model->SetFailure(failure);
            },
            Qt::QueuedConnection);
        std::unique_lock guard(Lock);
        Wake.wait_for(guard, stop, std::chrono::milliseconds(IntervalMs), [] { return false; });
    }
}

}  // namespace vesk
