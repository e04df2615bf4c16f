#pragma once

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <QAbstractTableModel>

#include "storage/f_IMFleetStatus.hpp"

namespace vesk {

// The robots of a fleet as the database has them: each with the instance that runs it and its
// state, as `vesk status` shows them.
class TFleetGridModel : public QAbstractTableModel {
    Q_OBJECT
  public:
    static constexpr int kColumns = 3;
    using QAbstractTableModel::QAbstractTableModel;

    void SetRows(std::vector<TFleetRobotRow> rows);
    // Why the rows could not be read last time; empty when they could.
    void SetFailure(const QString& why);
    const QString& Failure() const { return Why; }

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

  signals:
    void FailureChanged(const QString& why);

  private:
    std::vector<TFleetRobotRow> Rows;
    QString Why;
};

// Reads the fleet's status table on a connection of its own, on a thread of its own, every
// interval, so a database that hangs never holds the window while it shows; each result goes to
// the model on the model's thread. Closing it waits for a read in progress to end.
class TFleetReader {
  public:
    TFleetReader(std::string url, TFleetGridModel& model, int intervalMs = 2000);
    ~TFleetReader();
    TFleetReader(const TFleetReader&) = delete;
    TFleetReader& operator=(const TFleetReader&) = delete;

  private:
    void Run(std::stop_token stop);

    const std::string Url;
    TFleetGridModel& Model;
    const int IntervalMs;
    std::mutex Lock;
    std::condition_variable_any Wake;
    std::jthread Thread;
};

}  // namespace vesk
