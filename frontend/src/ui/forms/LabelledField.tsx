// One form field with its caption above the control and its error line
// below it. A control that is not a single input (a date picker with its
// own buttons) sits in a plain block rather than a label.
import type { ReactNode } from "react";

type Props = {
  label: ReactNode;
  children: ReactNode;
  error?: ReactNode;
  block?: boolean;
  className?: string;
};

export function LabelledField({ label, children, error, block = false, className = "vl-auth-field" }: Props) {
  const Tag = block ? "div" : "label";
  return (
    <Tag className={className}>
      <span>{label}</span>
      {children}
      {error}
    </Tag>
  );
}
