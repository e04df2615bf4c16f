#include "desktop/DataControls.hpp"

#include <QAbstractItemView>
#include <QDataWidgetMapper>
#include <QEvent>
#include <QGridLayout>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QMetaProperty>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QTableView>
#include <QVBoxLayout>

namespace vesk {
namespace {

// The keypad flag is ignored, but Esc together with Shift, Ctrl or Alt does not count.
bool IsEscape(const QKeyEvent* key) {
    return key->key() == Qt::Key_Escape && (key->modifiers() & ~Qt::KeypadModifier) == 0;
}

bool IsEnter(const QKeyEvent* key) {
    return (key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) &&
           (key->modifiers() & ~Qt::KeypadModifier) == 0;
}

// A text a message box can wrap: a break opportunity every 24 characters of a long word (a long
// id would otherwise widen the box past the screen).
QString Wrappable(const QString& text) {
    QString out;
    int run = 0;
    for (const QChar c : text) {
        run = c.isSpace() ? 0 : run + 1;
        out += c;
        if (run == 24) {
            out += QChar(0x200B);
            run = 0;
        }
    }
    return out;
}

}  // namespace

// The undetermined state gives an empty text, so posting a row does not turn a column without a
// value into "False".
QString TBoolCheckBox::ColumnText() const {
    switch (checkState()) {
        case Qt::Checked:
            return "True";
        case Qt::Unchecked:
            return "False";
        default:
            return "";
    }
}

void TBoolCheckBox::SetColumnText(const QString& text) {
    // " TRUE " ticks the box and "false" clears it; any other text, an empty one included, shows
    // as undetermined.
    const QString t = text.trimmed().toLower();
    if (t == "true" || t == "false") {
        setTristate(false);
        setCheckState(t == "true" ? Qt::Checked : Qt::Unchecked);
    } else {
        setTristate(true);
        setCheckState(Qt::PartiallyChecked);
    }
}

void TBoolCheckBox::nextCheckState() {
    // A click leaves the undetermined state for good, and turns the box on: one click shows
    // what it does, instead of first taking away a tick the column never had.
    const bool wasUndetermined = checkState() == Qt::PartiallyChecked;
    // The state has to be read before this call: without tristate, checkState no longer answers
    // PartiallyChecked.
    setTristate(false);
    if (wasUndetermined)
        setCheckState(Qt::Checked);
    else
        QCheckBox::nextCheckState();
}

void TLookupComboBox::Fill(const TTableRows& table, const QString& keyColumn,
                           const QString& textColumn) {
    // clear() drops the selection, so the key is taken before it.
    const QVariant key = KeyValue();
    clear();
    for (int r = 0; r < table.rowCount(); ++r)
        addItem(table.Value(r, textColumn).toString(), table.Value(r, keyColumn));
    // A combo box selects the first item added to an empty list by itself. This puts the earlier
    // key back or, if its row is gone, selects nothing.
    SetKeyValue(key);
}

QVariant TLookupComboBox::KeyValue() const {
    return currentIndex() < 0 ? QVariant() : currentData();
}

void TLookupComboBox::SetKeyValue(const QVariant& key) {
    // Keys are compared as text, so the integer 3 finds an item stored as "3", and the first match
    // wins. A null, empty or unknown key leaves -1, which shows no item.
    int found = -1;
    if (!key.isNull() && key.isValid() && !key.toString().isEmpty())
        for (int i = 0; i < count() && found < 0; ++i)
            if (itemData(i).toString() == key.toString()) found = i;
    setCurrentIndex(found);
}

void MaskWithStars(QLineEdit& edit) {
    edit.setEchoMode(QLineEdit::Password);
    // 42 is the character code of "*".
    edit.setStyleSheet("lineedit-password-character: 42");
}

TTableEditor::TTableEditor(TTableRows& table, const QString& listColumn, const QString& title,
                           const QString& rowKind, QWidget* parent)
    : QDialog(parent), Table(table), ListColumn(listColumn), RowKind(rowKind) {
    // The rows and the columns as the database has them now (a column added since the last
    // opening included); a table that cannot be read fails the editor's creation.
    Table.Select();
    setWindowTitle(title);
    setWindowFlags(Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint | Qt::WindowTitleHint |
                   Qt::WindowCloseButtonHint);

    Grid = new QTableView(this);
    Grid->setModel(&Table);
    Grid->setSelectionBehavior(QAbstractItemView::SelectRows);
    Grid->setSelectionMode(QAbstractItemView::SingleSelection);
    Grid->setEditTriggers(QAbstractItemView::NoEditTriggers);
    Grid->verticalHeader()->hide();
    Grid->verticalHeader()->setDefaultSectionSize(20);
    const int list = Table.FieldIndex(listColumn);
    for (int c = 0; c < Table.columnCount(); ++c) Grid->setColumnHidden(c, c != list);
    Grid->setColumnWidth(list, 130);
    Grid->horizontalHeader()->setStretchLastSection(false);
    Grid->setFixedWidth(130 + 2 * Grid->frameWidth() + 18);

    Mapper = new QDataWidgetMapper(this);
    Mapper->setModel(&Table);
    Mapper->setSubmitPolicy(QDataWidgetMapper::ManualSubmit);

    auto* fieldsBox = new QWidget(this);
    Fields = new QGridLayout(fieldsBox);
    Fields->setContentsMargins(0, 0, 0, 0);
    Fields->setColumnMinimumWidth(1, 220);

    // The fields scroll when the dialog would not fit the screen (a large scale factor), so the
    // buttons stay in reach.
    FieldsBox = fieldsBox;
    Scroll = new QScrollArea(this);
    Scroll->setWidget(fieldsBox);
    Scroll->setWidgetResizable(true);
    Scroll->setFrameShape(QFrame::NoFrame);
    Scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto* top = new QHBoxLayout;
    top->addWidget(Grid);
    top->addWidget(Scroll, 1);

    auto button = [this](const char* text) {
        auto* b = new QPushButton(text, this);
        b->setAutoDefault(false);
        return b;
    };
    InsertButton = button("Insert");
    EditButton = button("Edit");
    DeleteButton = button("Delete");
    PostButton = button("Post");
    CancelButton = button("Cancel");
    CloseButton = button("Close");
    auto* buttons = new QHBoxLayout;
    for (auto* b : {InsertButton, EditButton, DeleteButton, PostButton, CancelButton})
        buttons->addWidget(b);
    buttons->addStretch(1);
    buttons->addWidget(CloseButton);

    auto* layout = new QVBoxLayout(this);
    layout->addLayout(top);
    layout->addLayout(buttons);

    connect(InsertButton, &QPushButton::clicked, this, &TTableEditor::Insert);
    connect(EditButton, &QPushButton::clicked, this, &TTableEditor::Edit);
    connect(DeleteButton, &QPushButton::clicked, this, &TTableEditor::Delete);
    connect(PostButton, &QPushButton::clicked, this, [this] { Post(); });
    connect(CancelButton, &QPushButton::clicked, this, &TTableEditor::Cancel);
    connect(Grid->selectionModel(), &QItemSelectionModel::currentRowChanged, this,
            [this](const QModelIndex& current) {
                if (CurrentState == TState::Browse && current.isValid() &&
                    current.row() != Mapper->currentIndex())
                    ShowRow(current.row());
            });
}

TTableEditor::~TTableEditor() {
    // The table was passed in by reference and can outlive the dialog, so changes not posted must
    // not stay in it.
    if (CurrentState != TState::Browse) Table.RevertAll();
    Table.Clear();
}

void TTableEditor::FitToScreen() {
    Scroll->setMinimumSize(FieldsBox->sizeHint());
    const QSize whole = sizeHint();
    QScreen* screen = parentWidget() ? parentWidget()->screen() : QGuiApplication::primaryScreen();
    // Room for the window manager's frame and title bar.
    const QSize room = screen ? screen->availableGeometry().size() - QSize(16, 48) : whole;
    if (whole.height() > room.height())
        Scroll->setMinimumSize(
            FieldsBox->sizeHint().width() + Scroll->verticalScrollBar()->sizeHint().width(), 0);
    setFixedSize(whole.boundedTo(room).expandedTo(QSize(whole.width(), 0)));
}

void TTableEditor::OpenTable() {
    // Call this once the controls are bound: ShowRow and SetState go through the controls
    // registered by then. An empty table gives row -1.
    ShowRow(Table.rowCount() > 0 ? 0 : -1);
    SetState(TState::Browse);
}

int TTableEditor::NextFieldRow() {
    // The rows keep to the top; the space left stays below the last one.
    Fields->setRowStretch(FieldRows, 0);
    // With two rows present, the third gets row 2: its stretch goes back to 0 and row 3 takes the
    // spare height.
    Fields->setRowStretch(FieldRows + 1, 1);
    return FieldRows++;
}

void TTableEditor::AddField(const char* caption, QWidget* control) {
    const int row = NextFieldRow();
    // Without a caption the control still goes to column 1, in line with the others.
    if (caption) Fields->addWidget(new QLabel(caption, this), row, 0);
    Fields->addWidget(control, row, 1);
}

void TTableEditor::AddBox(QWidget* box) {
    Fields->addWidget(box, NextFieldRow(), 0, 1, 2);
}

int TTableEditor::CurrentRow() const {
    return Table.rowCount() > 0 ? Mapper->currentIndex() : -1;
}

void TTableEditor::SelectRow(int row) {
    if (CurrentState == TState::Browse) ShowRow(row);
}

void TTableEditor::Bind(QWidget* control, const char* column) {
    // The order matters: addMapping installs the mapper's event filter, and Qt runs the filter
    // installed last first, so the one from Guard sees Esc before the mapper does.
    Mapper->addMapping(control, Table.FieldIndex(column));
    Guard(control);
}

void TTableEditor::SetNewRowValue(const char* column, const QVariant& value) {
    // A column the table does not have is skipped, so Insert can use the stored names without
    // checking them.
    if (Table.FieldIndex(column) >= 0) NewRowValues.append({column, value});
}

void TTableEditor::Guard(QWidget* control) {
    // Guarded controls are locked and unlocked by SetState and filtered by eventFilter.
    Guarded.append(control);
    control->installEventFilter(this);
}

QVariant TTableEditor::Value(const char* column) const {
    const int row = Mapper->currentIndex();
    return row < 0 ? QVariant() : Table.Value(row, column);
}

void TTableEditor::ShowRow(int row) {
    if (row >= 0 && row < Table.rowCount()) {
        Mapper->setCurrentIndex(row);
        // setCurrentIndex does nothing for the same row; a refresh still needs the new values.
        Mapper->revert();
        Grid->selectRow(row);
    } else {
        // No row: every control shows an empty value.
        for (QWidget* control : Guarded) {
            // The user property is the one the mapper fills, such as the text of a line edit. A
            // default value of its type empties the control; controls without a mapping are left
            // alone.
            const QByteArray name = control->metaObject()->userProperty().name();
            if (!name.isEmpty() && Mapper->mappedSection(control) >= 0)
                control->setProperty(name, QVariant(control->property(name).metaType()));
        }
    }
    AfterScroll();
}

void TTableEditor::SetState(TState state) {
    CurrentState = state;
    const bool browsing = state == TState::Browse;
    const bool hasRow = Table.rowCount() > 0;
    InsertButton->setEnabled(browsing);
    EditButton->setEnabled(browsing && hasRow);
    DeleteButton->setEnabled(browsing && hasRow);
    PostButton->setEnabled(!browsing);
    CancelButton->setEnabled(!browsing);
    Grid->setEnabled(browsing);
    for (QWidget* control : Guarded) {
        // Line edits become read-only, so their text can still be selected and copied. Controls
        // without such a mode are held back by eventFilter while browsing.
        if (auto* edit = qobject_cast<QLineEdit*>(control)) edit->setReadOnly(browsing);
        if (auto* combo = qobject_cast<QComboBox*>(control); combo && combo->lineEdit())
            combo->lineEdit()->setReadOnly(browsing);
    }
}

void TTableEditor::Insert() {
    if (CurrentState != TState::Browse) return;
    const int row = Table.InsertRow();
    // The new row shows what a post will store unless the operator changes it.
    for (const auto& [column, value] : NewRowValues)
        Table.setData(Table.index(row, Table.FieldIndex(column)), value);
    // The state changes before the grid's selection does, so the selection handler leaves the new
    // row to the lines below.
    SetState(TState::Insert);
    Mapper->setCurrentIndex(row);
    Grid->selectRow(row);
    // Insert does not go through ShowRow, so it has to make this call itself.
    AfterScroll();
}

void TTableEditor::Edit() {
    if (CurrentState == TState::Browse && CurrentRow() >= 0) SetState(TState::Edit);
}

void TTableEditor::Delete() {
    const int row = CurrentRow();
    if (CurrentState != TState::Browse || row < 0) return;
    if (const QString refusal = DeleteRefusal(); !refusal.isEmpty()) return Refused(refusal);
    const QString name = Value(ListColumn.toUtf8().constData()).toString();
    const QString question =
        name.isEmpty() ? QString("Delete this %1 (it has no %2)?").arg(RowKind, ListColumn)
                       : QString("Delete the %1 \"%2\"?").arg(RowKind, Wrappable(name));
    // No is the default: a stray Enter deletes nothing.
    if (QMessageBox::question(this, windowTitle(), question, QMessageBox::Yes | QMessageBox::No,
                              QMessageBox::No) != QMessageBox::Yes)
        return;
    QString failure;
    try {
        DeleteRow(Value(Table.KeyColumn().toUtf8().constData()).toLongLong());
    } catch (const std::exception& e) {
        failure = QString::fromStdString(e.what());
    }
    Reselect();
    if (!failure.isEmpty()) Refused(failure);
    ShowRow(std::min(row, Table.rowCount() - 1));
    SetState(TState::Browse);
}

bool TTableEditor::Post() {
    if (CurrentState == TState::Browse) return true;
    // Moves the typed values into the model first, so that BeforePost and WriteRow can find them
    // there. A refusal below returns with the state unchanged, and the operator can correct the
    // input.
    Mapper->submit();
    if (const QString refusal = BeforePost(); !refusal.isEmpty()) {
        Refused(refusal);
        return false;
    }
    // A null key marks a new row for WriteRow; an edited row passes its own key.
    const QVariant key =
        CurrentState == TState::Edit ? Value(Table.KeyColumn().toUtf8().constData()) : QVariant();
    std::int64_t written = 0;
    try {
        written = WriteRow(key);
    } catch (const std::exception& e) {
        Refused(QString::fromStdString(e.what()));
        return false;
    }
    // The rows as stored now, the posted one current.
    Reselect();
    // The posted row may have moved, so it is found by key: with keys 4, 7 and 9 and 9 written,
    // row 2 becomes current. If the key is not found, the first row is shown.
    int row = Table.rowCount() > 0 ? 0 : -1;
    for (int r = 0; r < Table.rowCount(); ++r)
        if (Table.Value(r, Table.KeyColumn()).toLongLong() == written) row = r;
    SetState(TState::Browse);
    ShowRow(row);
    return true;
}

void TTableEditor::Reselect() {
    try {
        Table.Select();
    } catch (const std::exception& e) {
        // A failed read leaves an empty table instead of outdated rows, and the callers then show
        // no row.
        Table.Clear();
        Refused(QString::fromStdString(e.what()));
    }
}

void TTableEditor::Cancel() {
    if (CurrentState == TState::Browse) return;
    // Taken before RevertAll, which can remove the row. If row 3 was the new one and three rows
    // remain, row 2 is shown.
    const int row = Mapper->currentIndex();
    Table.RevertAll();
    SetState(TState::Browse);
    ShowRow(std::min(row, Table.rowCount() - 1));
}

void TTableEditor::done(int result) {
    // Both accept and reject end here, so closing the dialog in the middle of an edit drops the
    // change.
    if (CurrentState != TState::Browse) {
        Table.RevertAll();
        SetState(TState::Browse);
    }
    QDialog::done(result);
}

void TTableEditor::Refused(const QString& message) {
    QMessageBox::critical(this, windowTitle(), message);
}

void TTableEditor::CancelAndClose() {
    Cancel();
    reject();
}

void TTableEditor::keyPressEvent(QKeyEvent* event) {
    if (IsEscape(event)) return CancelAndClose();
    // Not the dialog's default button (Close would drop the edit): a focused button does its
    // own job, anywhere else Enter posts the row being edited.
    if (IsEnter(event)) return EnterPressed();
    QDialog::keyPressEvent(event);
}

void TTableEditor::EnterPressed() {
    if (auto* button = qobject_cast<QPushButton*>(focusWidget())) {
        if (button->isEnabled()) button->click();
        return;
    }
    if (CurrentState != TState::Browse) Post();
}

bool TTableEditor::eventFilter(QObject* watched, QEvent* event) {
    // The column mapper's own filter takes Esc in a bound field to undo the typing there; here
    // Esc closes the dialog from every field, as it does from the list and the buttons.
    if (event->type() == QEvent::ShortcutOverride && IsEscape(static_cast<QKeyEvent*>(event))) {
        event->accept();
        return true;
    }
    if (event->type() == QEvent::KeyPress && IsEscape(static_cast<QKeyEvent*>(event))) {
        CancelAndClose();
        return true;
    }
    // Before the field sees it: a drop-down list or the column mapper would take it first.
    if (event->type() == QEvent::KeyPress && IsEnter(static_cast<QKeyEvent*>(event))) {
        if (auto* combo = qobject_cast<QComboBox*>(watched); combo && combo->view()->isVisible())
            return QDialog::eventFilter(watched, event);
        EnterPressed();
        return true;
    }
    if (CurrentState == TState::Browse && !qobject_cast<QLineEdit*>(watched)) {
        switch (event->type()) {
            case QEvent::MouseButtonPress:
            case QEvent::MouseButtonRelease:
            case QEvent::MouseButtonDblClick:
            case QEvent::Wheel:
                return true;
            case QEvent::KeyPress:
            case QEvent::KeyRelease: {
                const int key = static_cast<QKeyEvent*>(event)->key();
                return key != Qt::Key_Tab && key != Qt::Key_Backtab && key != Qt::Key_Escape;
            }
            default:
                break;
        }
    }
    return QDialog::eventFilter(watched, event);
}

}  // namespace vesk
