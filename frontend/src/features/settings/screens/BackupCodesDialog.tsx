// The backup codes just issued, with copy and download.
import { BACKUP_CODES_FILE_NAME, backupCodesClipboardText, backupCodesFileText } from "../security";

export function BackupCodesDialog({ codes, onClose }: { codes: string[]; onClose: () => void }) {
  const copy = () => {
    void navigator.clipboard?.writeText(backupCodesClipboardText(codes)).catch(() => undefined);
  };
  const download = () => {
    const url = URL.createObjectURL(new Blob([backupCodesFileText(codes)], { type: "text/plain;charset=utf-8" }));
    const link = document.createElement("a");
    link.href = url;
    link.download = BACKUP_CODES_FILE_NAME;
    link.click();
    setTimeout(() => URL.revokeObjectURL(url), 0);
  };
  return (
    <div className="vl-settings-modal" role="dialog" aria-modal="true" aria-labelledby="vl-backup-codes-title" data-dialog="backup-codes">
      <div className="vl-settings-modal-card">
        <h2 id="vl-backup-codes-title">Backup codes</h2>
        <p>Сохраните этот набор сейчас. После закрытия модалки коды останутся доступны только до следующей перегенерации в текущей сессии.</p>
        <ul className="vl-settings-codes">
          {codes.map((code) => (
            <li key={code} data-code>
              {code}
            </li>
          ))}
        </ul>
        <div className="vl-settings-actions">
          <button type="button" name="backup-codes-copy" onClick={copy}>
            Скопировать
          </button>
          <button type="button" name="backup-codes-download" onClick={download}>
            Скачать .txt
          </button>
          <button type="button" name="backup-codes-close" className="vl-button-primary" onClick={onClose}>
            Закрыть
          </button>
        </div>
      </div>
    </div>
  );
}
