#pragma once

#include <QDialog>

#include <cstdint>
#include <memory>
#include <string>

class QFileDialog;
namespace Ui {
class TNewVolumeSize_F;
}

// Asks where a new volume file goes and how big it is. After OK, Filename and SizeInBytes
// hold the answer; a dialog is made for one create and then thrown away.
class TNewVolumeSize_F final : public QDialog
{
    Q_OBJECT

public:
    explicit TNewVolumeSize_F(QWidget* parent = nullptr);
    ~TNewVolumeSize_F() override;

    std::string Filename;
    std::int64_t SizeInBytes = 0;

    // A size as the dialog reads it: `count` of `unit` ("MB" or "GB"), the count taken within
    // 1 to 9999, and text that is no whole number counting as 1.
    static std::int64_t SizeOf(const QString& count, const QString& unit);

protected:
    void showEvent(QShowEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void FormCreate();
    void FormShow();
    void pbBrowseClick();
    void pbOKClick();

    const std::unique_ptr<Ui::TNewVolumeSize_F> ui;
    QFileDialog* SaveDialog = nullptr;
    int m_browseMargin = 0; // from the browse button's left edge to the dialog's right edge
};
