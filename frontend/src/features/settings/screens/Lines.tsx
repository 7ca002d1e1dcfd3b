// The success and error lines under a form.
export function Lines({ success, error, block }: { success?: string; error?: string; block: string }) {
  return (
    <>
      {success ? (
        <p className="vl-settings-success" role="status" data-line="success" data-block={block}>
          {success}
        </p>
      ) : null}
      {error ? (
        <p className="vl-settings-error" role="alert" data-line="error" data-block={block}>
          {error}
        </p>
      ) : null}
    </>
  );
}
