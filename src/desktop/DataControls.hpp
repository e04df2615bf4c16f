#pragma once

#include <cstdint>

#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QString>
#include <QVariant>

#include "desktop/f_DataModule.hpp"

class QDataWidgetMapper;
class QGridLayout;
class QKeyEvent;
class QLineEdit;
class QPushButton;
class QScrollArea;
class QTableView;
class QWidget;

namespace vesk {

// A check box bound to a "True"/"False" column; any other value (an empty column) shows the
// undetermined state until the operator clicks it, which ticks it.
class TBoolCheckBox : public QCheckBox {
    Q_OBJECT
    Q_PROPERTY(QString columnText READ ColumnText WRITE SetColumnText USER true)
  public:
    using QCheckBox::QCheckBox;
    // "True", "False", or "" while undetermined.
    QString ColumnText() const;
    void SetColumnText(const QString& text);

  protected:
    void nextCheckState() override;
};

// A drop-down list of the rows of another table: shows one column, stores the key column.
class TLookupComboBox : public QComboBox {
    Q_OBJECT
    Q_PROPERTY(QVariant keyValue READ KeyValue WRITE SetKeyValue USER true)
  public:
    using QComboBox::QComboBox;
    void Fill(const TTableRows& table, const QString& keyColumn, const QString& textColumn);
    QVariant KeyValue() const;
    void SetKeyValue(const QVariant& key);
};

// Masks a password box with "*".
void MaskWithStars(QLineEdit& edit);

// A modal editor of one table: the list of rows on the left, the controls of the current row on
// the right, and the buttons Insert, Edit, Delete, Post, Cancel and Close. Editing starts only
// through Insert or Edit; while browsing the controls show the row but take no input.
class TTableEditor : public QDialog {
    Q_OBJECT
  public:
    enum class TState { Browse, Edit, Insert };

    // An edit in progress is dropped; the rows are released.
    ~TTableEditor() override;

    TState State() const { return CurrentState; }
    // The current row, -1 when the table is empty.
    int CurrentRow() const;
    void SelectRow(int row);

    void Insert();
    void Edit();
    void Delete();
    // Writes the row through the store; false (with a message box, the row left in edit state)
    // when refused.
    bool Post();
    void Cancel();
    // Esc: an edit in progress is cancelled as Cancel does, then the dialog closes (Cancel).
    void CancelAndClose();
    // Enter: the focused button is clicked; elsewhere the row being edited is posted, and
    // nothing happens while browsing.
    void EnterPressed();

    void done(int result) override;

    QTableView* Grid = nullptr;
    QPushButton* InsertButton = nullptr;
    QPushButton* EditButton = nullptr;
    QPushButton* DeleteButton = nullptr;
    QPushButton* PostButton = nullptr;
    QPushButton* CancelButton = nullptr;
    QPushButton* CloseButton = nullptr;

  protected:
    // rowKind names a row in messages ("account"). Reads the table; throws when it cannot.
    TTableEditor(TTableRows& table, const QString& listColumn, const QString& title,
                 const QString& rowKind, QWidget* parent);

    // Before a row is written (the controls' values are in the row already); a text that is not
    // empty refuses the post with that message.
    virtual QString BeforePost() { return {}; }
    // Writes the controls' row through the store: a new one (key invalid) or the row of key.
    // Returns the row's key; throws with the reason when the store or the database refuses.
    virtual std::int64_t WriteRow(const QVariant& key) = 0;
    // Deletes the row of key through the store; throws with the reason when refused.
    virtual void DeleteRow(std::int64_t key) = 0;
    // Before the current row is deleted; a text that is not empty refuses the delete with it.
    virtual QString DeleteRefusal() { return {}; }
    // After another row became current, after a refresh and after Insert.
    virtual void AfterScroll() {}

    // Binds a control to a column, through its user property.
    void Bind(QWidget* control, const char* column);
    // The value a column of a row made by Insert starts with.
    void SetNewRowValue(const char* column, const QVariant& value);
    // A control that is not bound but is edited with the row (its input is held while browsing).
    void Guard(QWidget* control);
    // Shows the first row of the table read at creation, browsing.
    void OpenTable();
    // Gives the dialog its size: all of it, or when the screen is too small for that, as much as
    // fits with the fields scrolling.
    void FitToScreen();
    // Adds a row to the right-hand side: a caption and its control, or (caption null) a control
    // under the others' controls, or a box across both columns.
    void AddField(const char* caption, QWidget* control);
    void AddBox(QWidget* box);

    QVariant Value(const char* column) const;

    bool eventFilter(QObject* watched, QEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

    TTableRows& Table;
    QDataWidgetMapper* Mapper = nullptr;
    const QString ListColumn;
    const QString RowKind;

  private:
    int NextFieldRow();
    void SetState(TState state);
    void ShowRow(int row);
    // Reads the rows again; a failure is shown and leaves no rows.
    void Reselect();
    void Refused(const QString& message);

    TState CurrentState = TState::Browse;
    QList<QWidget*> Guarded;
    QList<QPair<const char*, QVariant>> NewRowValues;
    QGridLayout* Fields = nullptr;  // the right-hand side
    QWidget* FieldsBox = nullptr;
    QScrollArea* Scroll = nullptr;
    int FieldRows = 0;
};

}  // namespace vesk
