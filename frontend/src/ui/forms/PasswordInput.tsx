// A password field with a button that shows or hides what was typed.
import { forwardRef, useState, type InputHTMLAttributes } from "react";

type Props = Omit<InputHTMLAttributes<HTMLInputElement>, "type">;

export const PasswordInput = forwardRef<HTMLInputElement, Props>(function PasswordInput({ className, ...rest }, ref) {
  const [shown, setShown] = useState(false);
  const label = shown ? "Скрыть пароль" : "Показать пароль";
  return (
    <span className="vl-password-input">
      <input {...rest} ref={ref} type={shown ? "text" : "password"} className={className ?? "vl-input"} />
      <button
        type="button"
        className="vl-password-toggle"
        title={label}
        aria-label={label}
        aria-pressed={shown}
        onClick={() => setShown((s) => !s)}
      >
        {shown ? "◉" : "○"}
      </button>
    </span>
  );
});
