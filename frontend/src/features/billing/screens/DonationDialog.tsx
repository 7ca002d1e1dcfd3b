// "Поддержать проект": a one-off donation, paid on the provider's page.
import { useState } from "react";
import { useNavigate } from "react-router-dom";

import { LegalDocumentRefs } from "../../../ui/legal/legalDocuments";
import { billingCaller } from "../api";
import { DEFAULT_DONATION_AMOUNT, DONATION_MESSAGE_MAX, QUICK_AMOUNTS, amountInput, isQuickAmountChosen } from "../billing";
import { submitDonation } from "../flows";
import { launchDeps, offerContext } from "./launch";
import "./billing.css";

type Props = { buttonLabel?: string; title?: string; description?: string };

export function DonationDialog({ buttonLabel = "Поддержать проект", title = "Поддержать Velmora", description = "Введите сумму поддержки." }: Props) {
  const navigate = useNavigate();
  const [open, setOpen] = useState(false);
  const [amount, setAmount] = useState(DEFAULT_DONATION_AMOUNT);
  const [message, setMessage] = useState("");
  const [consent, setConsent] = useState(false);
  const [error, setError] = useState("");
  const [busy, setBusy] = useState(false);

  const openDialog = () => {
    setError("");
    setConsent(false);
    setOpen(true);
  };
  const close = () => !busy && setOpen(false);

  const submit = async () => {
    setError("");
    setBusy(true);
    const result = await submitDonation(billingCaller, { amount, message, offerAccepted: consent }, offerContext(), launchDeps((path) => navigate(path)));
    setBusy(false);
    if (result.ok) setOpen(false);
    else setError(result.error);
  };

  return (
    <>
      <button type="button" name="donation-open" className="vl-button-primary" onClick={openDialog}>
        {buttonLabel}
      </button>
      {open ? (
        <div className="vl-settings-modal" role="dialog" aria-modal="true" aria-labelledby="vl-donation-title" data-dialog="donation">
          <form
            className="vl-settings-modal-card vl-billing-dialog"
            onSubmit={(e) => {
              e.preventDefault();
              void submit();
            }}
          >
            <h2 id="vl-donation-title">{title}</h2>
            <p>{description}</p>
            <label className="vl-settings-field">
              <span>Сумма, ₽</span>
              <input name="donation-amount" inputMode="decimal" value={amount} disabled={busy} onChange={(e) => setAmount(amountInput(e.target.value))} />
            </label>
            <div className="vl-billing-quick" role="group" aria-label="Быстрый выбор суммы">
              {QUICK_AMOUNTS.map((quick) => (
                <button
                  key={quick}
                  type="button"
                  name={`donation-quick-${quick}`}
                  aria-pressed={isQuickAmountChosen(amount, quick)}
                  disabled={busy}
                  onClick={() => setAmount(String(quick))}
                >
                  {quick} ₽
                </button>
              ))}
            </div>
            <label className="vl-settings-field">
              <span>Сообщение</span>
              <textarea name="donation-message" value={message} maxLength={DONATION_MESSAGE_MAX} disabled={busy} onChange={(e) => setMessage(e.target.value)} />
            </label>
            <label className="vl-settings-check">
              <input type="checkbox" name="donation-consent" checked={consent} disabled={busy} onChange={(e) => setConsent(e.target.checked)} />
              <span>
                Нажимая кнопку "Поддержать", я принимаю условия{" "}
                <a href={LegalDocumentRefs.OFFER.url} target="_blank" rel="noopener noreferrer">
                  Публичной оферты
                </a>{" "}
                и понимаю, что платеж является добровольным и безвозмездным.
              </span>
            </label>
            {error ? (
              <p className="vl-settings-error" role="alert" data-line="error" data-block="donation">
                {error}
              </p>
            ) : null}
            <div className="vl-settings-actions">
              <button type="button" name="donation-close" disabled={busy} onClick={close}>
                Закрыть
              </button>
              <button type="submit" name="donation-submit" className="vl-button-primary" disabled={busy}>
                {busy ? "Переходим к оплате..." : "Поддержать"}
              </button>
            </div>
          </form>
        </div>
      ) : null}
    </>
  );
}
