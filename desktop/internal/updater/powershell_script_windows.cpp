/*
 * Builds the text of the Windows update script by filling a fixed PowerShell template; nothing is
 * run here. WindowsUpdateCommand is called first, and its result goes to WindowsUpdateScript as
 * the install step. In the finished script a worker runspace waits for the program's process to
 * end and runs that step, while the window's timer polls a shared table for the phase and the
 * outcome. Errors thrown by the install step therefore reach the log and the window through the
 * worker's EndInvoke.
 */
#include "internal/updater/powershell_script.h"

#include "internal/base/strings.h"
#include "internal/updater/script_template.h"

namespace velmora::updater {
namespace {

// Inside single quotes PowerShell expands neither $ nor backticks, so once the quotes are doubled
// a path arrives literally: C:\O'Neil\$x becomes 'C:\O''Neil\$x'. Empty text becomes '', still a
// valid argument, where a bare empty value would break the assignment in the template.
std::string Quoted(std::string_view text) { return "'" + EscapePowerShellSingleQuoted(text) + "'"; }

// Placeholders: {{PID}}, {{PACKAGE}}, {{TYPE}}, {{EXE}}, {{LOG}}, {{VERSION}}, {{INSTALL}}.
constexpr const char* kTemplate = R"PS1($ErrorActionPreference = 'Stop'
Add-Type -AssemblyName System.Windows.Forms
Add-Type -AssemblyName System.Drawing
[System.Windows.Forms.Application]::EnableVisualStyles()

$targetPid = {{PID}}
$packagePath = {{PACKAGE}}
$packageType = {{TYPE}}
$exePath = {{EXE}}
$logPath = {{LOG}}
$targetVersion = {{VERSION}}

function Write-UpdaterLog([string]$message) {
  $line = '[' + (Get-Date -Format 'yyyy-MM-ddTHH:mm:ss') + '] ' + $message
  Add-Content -LiteralPath $logPath -Value $line -Encoding UTF8
}

Write-UpdaterLog 'Updater helper started.'

$background = [System.Drawing.Color]::FromArgb(14, 14, 17)
$foreground = [System.Drawing.Color]::FromArgb(243, 241, 236)
$gold = [System.Drawing.Color]::FromArgb(214, 176, 74)
$errorRed = [System.Drawing.Color]::FromArgb(191, 71, 71)

$form = New-Object System.Windows.Forms.Form
$form.Text = 'Обновление Velmora'
$form.ClientSize = New-Object System.Drawing.Size(720, 420)
$form.StartPosition = 'CenterScreen'
$form.FormBorderStyle = 'FixedSingle'
$form.MaximizeBox = $false
$form.MinimizeBox = $false
$form.TopMost = $true
$form.BackColor = $background
$form.ForeColor = $foreground
$form.Font = New-Object System.Drawing.Font('Segoe UI', 10)

$appIcon = $null
if (Test-Path -LiteralPath $exePath) {
  try {
    $appIcon = [System.Drawing.Icon]::ExtractAssociatedIcon($exePath)
    $form.Icon = $appIcon
  } catch {
    Write-UpdaterLog 'Не удалось загрузить иконку приложения для окна обновления.'
  }
}

$header = New-Object System.Windows.Forms.Panel
$header.Location = New-Object System.Drawing.Point(18, 18)
$header.Size = New-Object System.Drawing.Size(684, 144)
$header.Add_Paint({
  param($sender, $e)
  $rect = $sender.ClientRectangle
  $brush = New-Object System.Drawing.Drawing2D.LinearGradientBrush($rect, $gold, [System.Drawing.Color]::FromArgb(25, 23, 19), 18)
  $blend = New-Object System.Drawing.Drawing2D.ColorBlend(3)
  $blend.Colors = @($gold, [System.Drawing.Color]::FromArgb(110, 80, 28), [System.Drawing.Color]::FromArgb(25, 23, 19))
  $blend.Positions = @(0.0, 0.28, 1.0)
  $brush.InterpolationColors = $blend
  $e.Graphics.FillRectangle($brush, $rect)
  $circle = New-Object System.Drawing.SolidBrush([System.Drawing.Color]::FromArgb(18, 255, 255, 255))
  $e.Graphics.FillEllipse($circle, 520, -60, 220, 220)
  $e.Graphics.FillEllipse($circle, 600, 60, 140, 140)
  $circle.Dispose()
  $brush.Dispose()
})
$form.Controls.Add($header)

$logo = New-Object System.Windows.Forms.PictureBox
$logo.Location = New-Object System.Drawing.Point(20, 40)
$logo.Size = New-Object System.Drawing.Size(64, 64)
$logo.SizeMode = 'Zoom'
$logo.BackColor = [System.Drawing.Color]::Transparent
if ($appIcon -ne $null) {
  try {
    $logo.Image = $appIcon.ToBitmap()
  } catch {
    Write-UpdaterLog 'Не удалось подготовить логотип из иконки приложения.'
  }
}
$header.Controls.Add($logo)

function New-HeaderLabel([string]$text, [int]$x, [int]$y, [int]$w, [int]$h, [float]$size, [bool]$bold) {
  $label = New-Object System.Windows.Forms.Label
  $label.Text = $text
  $label.Location = New-Object System.Drawing.Point($x, $y)
  $label.Size = New-Object System.Drawing.Size($w, $h)
  $label.BackColor = [System.Drawing.Color]::Transparent
  $label.ForeColor = $foreground
  $style = if ($bold) { [System.Drawing.FontStyle]::Bold } else { [System.Drawing.FontStyle]::Regular }
  $label.Font = New-Object System.Drawing.Font('Segoe UI', $size, $style)
  $header.Controls.Add($label)
  return $label
}

$badge = New-HeaderLabel 'VELMORA' 20 14 120 20 8 $true
$logoText = New-HeaderLabel 'VL APP' 20 108 80 20 8 $true
$kicker = New-HeaderLabel 'ОБНОВЛЕНИЕ КЛИЕНТА' 100 34 400 20 8 $true
$title = New-HeaderLabel 'Подготовка обновления' 100 56 560 36 18 $true
$versionText = if ([string]::IsNullOrWhiteSpace($targetVersion)) { 'Новая сборка' } else { 'Версия: ' + $targetVersion }
$versionTag = New-HeaderLabel $versionText 100 98 400 22 9 $false

$caption = New-Object System.Windows.Forms.Label
$caption.Text = 'СОСТОЯНИЕ УСТАНОВКИ'
$caption.Location = New-Object System.Drawing.Point(28, 180)
$caption.Size = New-Object System.Drawing.Size(400, 20)
$caption.Font = New-Object System.Drawing.Font('Segoe UI', 8, [System.Drawing.FontStyle]::Bold)
$form.Controls.Add($caption)

$body = New-Object System.Windows.Forms.Label
$body.Text = 'Сейчас приложение будет закрыто, старый клиент будет заменён новым, затем можно будет запустить обновлённую версию.'
$body.Location = New-Object System.Drawing.Point(28, 204)
$body.Size = New-Object System.Drawing.Size(660, 48)
$form.Controls.Add($body)

$progressCaption = New-Object System.Windows.Forms.Label
$progressCaption.Text = 'ВЫПОЛНЯЕМ УСТАНОВКУ'
$progressCaption.Location = New-Object System.Drawing.Point(28, 262)
$progressCaption.Size = New-Object System.Drawing.Size(400, 20)
$progressCaption.Font = New-Object System.Drawing.Font('Segoe UI', 8, [System.Drawing.FontStyle]::Bold)
$form.Controls.Add($progressCaption)

$progressValue = New-Object System.Windows.Forms.Label
$progressValue.Text = 'Идёт'
$progressValue.Location = New-Object System.Drawing.Point(556, 262)
$progressValue.Size = New-Object System.Drawing.Size(100, 20)
$progressValue.TextAlign = 'MiddleRight'
$form.Controls.Add($progressValue)

$track = New-Object System.Windows.Forms.Panel
$track.Location = New-Object System.Drawing.Point(28, 288)
$track.Size = New-Object System.Drawing.Size(628, 20)
$track.BackColor = [System.Drawing.Color]::FromArgb(36, 35, 40)
$form.Controls.Add($track)

$fill = New-Object System.Windows.Forms.Panel
$fill.Location = New-Object System.Drawing.Point(0, 0)
$fill.Size = New-Object System.Drawing.Size(168, 20)
$fill.BackColor = $gold
$track.Controls.Add($fill)

$footer = New-Object System.Windows.Forms.Label
$footer.Text = 'Не закрывайте установщик, пока обновление не завершится.'
$footer.Location = New-Object System.Drawing.Point(28, 322)
$footer.Size = New-Object System.Drawing.Size(660, 20)
$form.Controls.Add($footer)

$launchButton = New-Object System.Windows.Forms.Button
$launchButton.Text = 'Запустить'
$launchButton.Location = New-Object System.Drawing.Point(432, 364)
$launchButton.Size = New-Object System.Drawing.Size(130, 36)
$launchButton.Visible = $false
$launchButton.Enabled = $false
$form.Controls.Add($launchButton)

$closeButton = New-Object System.Windows.Forms.Button
$closeButton.Text = 'Скрыть'
$closeButton.Location = New-Object System.Drawing.Point(572, 364)
$closeButton.Size = New-Object System.Drawing.Size(130, 36)
$form.Controls.Add($closeButton)

$script:direction = 1
$timer = New-Object System.Windows.Forms.Timer
$timer.Interval = 22
$timer.Add_Tick({
  $x = $fill.Left + 8 * $script:direction
  if ($x -le 0) { $x = 0; $script:direction = 1 }
  if ($x + $fill.Width -ge $track.Width) { $x = $track.Width - $fill.Width; $script:direction = -1 }
  $fill.Left = $x
})

function Set-Status([string]$heading, [string]$text) {
  $title.Text = $heading
  $body.Text = $text
}

# The wait and the install run in a runspace of their own (scripts cannot run
# on a plain worker thread); the window polls it and shows its phase.
$status = [hashtable]::Synchronized(@{ Phase = 'starting' })
$workerScript = {
  param($targetPid, $packagePath, $packageType, $logPath, $status)
  $ErrorActionPreference = 'Stop'
  function Write-UpdaterLog([string]$message) {
    $line = '[' + (Get-Date -Format 'yyyy-MM-ddTHH:mm:ss') + '] ' + $message
    Add-Content -LiteralPath $logPath -Value $line -Encoding UTF8
  }
  Write-UpdaterLog 'Waiting for Velmora process to exit.'
  $status.Phase = 'waiting'
  while (Get-Process -Id $targetPid -ErrorAction SilentlyContinue) {
    Start-Sleep -Milliseconds 800
  }
  Write-UpdaterLog ('Applying package ' + $packagePath + ' (' + $packageType + ').')
  $status.Phase = 'installing'
{{INSTALL}}
  Write-UpdaterLog 'Package install completed.'
}
$worker = [System.Management.Automation.PowerShell]::Create()
[void]$worker.AddScript($workerScript.ToString()).AddArgument($targetPid).AddArgument($packagePath).AddArgument($packageType).AddArgument($logPath).AddArgument($status)
$script:workerHandle = $null
$script:shownPhase = ''

function Complete-Update([string]$failure) {
  $timer.Stop()
  $pollTimer.Stop()
  $fill.Left = 0
  $fill.Width = $track.Width
  $closeButton.Text = 'Закрыть'
  if ($failure -ne '') {
    Write-UpdaterLog ('Updater failed: ' + $failure)
    Set-Status 'Не удалось установить обновление' ('Во время установки произошла ошибка. ' + $failure)
    $fill.BackColor = $errorRed
    $progressValue.Text = 'Ошибка'
  } else {
    Set-Status 'Обновление установлено' 'Новая версия установлена. Нажмите «Запустить», чтобы открыть приложение.'
    $progressValue.Text = '100%'
    $launchButton.Visible = $true
    $launchButton.Enabled = $true
    Write-UpdaterLog 'Updater completed successfully.'
  }
}

$pollTimer = New-Object System.Windows.Forms.Timer
$pollTimer.Interval = 200
$pollTimer.Add_Tick({
  if ($status.Phase -ne $script:shownPhase) {
    $script:shownPhase = $status.Phase
    if ($status.Phase -eq 'waiting') {
      Set-Status 'Подготовка обновления' 'Завершаем текущий клиент и ожидаем освобождения файлов для установки.'
    } elseif ($status.Phase -eq 'installing') {
      Set-Status 'Устанавливаем обновление' 'Удаляем старую версию и устанавливаем новый клиент. Это может занять некоторое время.'
    }
  }
  if ($script:workerHandle -ne $null -and $script:workerHandle.IsCompleted) {
    $failure = ''
    try {
      [void]$worker.EndInvoke($script:workerHandle)
      if ($worker.Streams.Error.Count -gt 0) { $failure = $worker.Streams.Error[0].ToString() }
    } catch {
      $failure = if ($_.Exception.InnerException -ne $null) { $_.Exception.InnerException.Message } else { $_.Exception.Message }
    }
    $script:workerHandle = $null
    Complete-Update $failure
  }
})

$launchButton.Add_Click({
  if (Test-Path -LiteralPath $exePath) {
    Start-Process -FilePath $exePath
    Write-UpdaterLog ('Application launched by user action: ' + $exePath)
  }
  $form.Close()
})
$closeButton.Add_Click({
  if ($launchButton.Visible) {
    $form.Close()
  } else {
    $form.WindowState = 'Minimized'
  }
})

$form.Add_Shown({
  $timer.Start()
  $pollTimer.Start()
  $script:workerHandle = $worker.BeginInvoke()
})

[void]$form.ShowDialog()
)PS1";

}  // namespace

// Walks the text by code point rather than by byte, because the typographic quotes take three
// bytes each in UTF-8. The caller adds the outer quotes; this only makes the inside fit between
// them. Text without quotes comes back unchanged, and empty text stays empty.
std::string EscapePowerShellSingleQuoted(std::string_view text) {
  // U+2018..U+201B are quotes to PowerShell too; each is doubled as itself.
  std::string out;
  // The step is left out of the loop header because it depends on how many bytes the current
  // character takes.
  for (size_t i = 0; i < text.size();) {
    char32_t cp = 0;
    size_t n = base::DecodeUtf8(text, i, &cp);
    // Where no character can be decoded, one byte is taken as the unit. It is copied as it stands,
    // and without this the index would stay put and the loop would never end.
    if (n == 0) n = 1;
    std::string_view unit = text.substr(i, n);
    out += unit;
    // PowerShell reads two quotes in a row inside '...' as one literal quote. Repeating the
    // character's own bytes keeps its form: it's becomes it''s, and U+2019, three bytes long,
    // becomes six bytes that are read back as one U+2019. A plain ' left single would end the
    // string and turn the rest of the text into code.
    if (cp == U'\'' || (cp >= 0x2018 && cp <= 0x201B)) out += unit;
    i += n;
  }
  return out;
}

// Returns PowerShell source, not a value to be quoted: the template places it unchanged inside the
// worker's script block. That block is turned into text and run in a runspace of its own, so the
// command can use only what it contains itself and what the worker defines. The extension must be
// lowercase with its dot, since ".EXE" matches no branch. installDir matters to the .exe branch
// alone; the other types do not receive it.
base::Result<std::string> WindowsUpdateCommand(const std::string& packagePath, const std::string& extension,
                                               const std::string& installDir) {
  std::string pkg = Quoted(packagePath);
  // /S and /D= are the switches of NSIS installers: silent mode and the target folder. NSIS wants
  // /D= last and without double quotes even when the folder contains spaces, so the order must
  // stay and the folder is not wrapped like the .msi path. For C:\Program Files\Velmora the
  // arguments come out as /S /D=C:\Program Files\Velmora.
  if (extension == ".exe") {
    // -Wait holds the worker until the installer has ended, and -PassThru returns the process
    // object whose exit code is read next. Start-Process does not treat a nonzero code as an
    // error, so without the throw a failed install would be shown as completed.
    return "  $process = Start-Process -FilePath " + pkg + " -ArgumentList @('/S', " + Quoted("/D=" + installDir) +
           ") -WindowStyle Hidden -Wait -PassThru\n"
           "  if ($process.ExitCode -ne 0) { throw ('installer exited with code ' + $process.ExitCode) }";
  }
  // The inner double quotes are for msiexec, the outer single ones for PowerShell: C:\Ann
  // Lee\v.msi is written as '"C:\Ann Lee\v.msi"', and msiexec receives one argument instead of
  // two. /qn suppresses its own windows, as the script shows one already, and /norestart keeps it
  // from rebooting the machine.
  if (extension == ".msi") {
    // Start-Process joins its arguments with spaces: the path goes in double quotes.
    return "  $process = Start-Process -FilePath 'msiexec.exe' -ArgumentList @('/i', " + Quoted("\"" + packagePath + "\"") +
           ", '/qn', '/norestart') -WindowStyle Hidden -Wait -PassThru\n"
           "  if ($process.ExitCode -ne 0) { throw ('msiexec exited with code ' + $process.ExitCode) }";
  }
  // Add-AppxPackage is a cmdlet, so there is no exit code to check. The worker sets
  // $ErrorActionPreference to 'Stop', which turns its errors into exceptions that end the worker
  // before "Package install completed." is logged.
  if (extension == ".appx" || extension == ".msix") return "  Add-AppxPackage -Path " + pkg;
  // The extension is put in quotes in the message, so an empty one, from a file without an
  // extension, is still visible as "".
  return base::Error::New("unsupported windows update package type " + base::Quote(extension));
}

// Each text value is quoted here, so callers pass raw paths and must not escape them first, or
// their quotes would be doubled twice. The process id is a number and needs no quotes.
// installCommand goes in bare because it is code whose own literals are already quoted; quoting it
// again would leave the worker with a string to output and nothing installed. A blank version is
// allowed: the window then shows a general "new build" text in place of the number.
std::string WindowsUpdateScript(const WindowsScriptInput& in) {
  // Windows PowerShell reads a script without a byte-order mark in the ANSI
  // code page, which would garble the Russian texts.
  return "\xEF\xBB\xBF" + FillTemplate(kTemplate, {{"PID", std::to_string(in.pid)},
                          {"PACKAGE", Quoted(in.packagePath)},
                          {"TYPE", Quoted(in.packageType)},
                          {"EXE", Quoted(in.executablePath)},
                          {"LOG", Quoted(in.logPath)},
                          {"VERSION", Quoted(in.version)},
                          {"INSTALL", in.installCommand}});
}

}  // namespace velmora::updater
