// The API keys the studio asks for, in the order Settings lists them. The
// site passwords are keys too, but the site sign-in stores them, not a card.
import type { CheckResult, KeyId } from '../types';

export interface KeyRow {
  id: KeyId;
  engine: string;
  label: string;
  usedBy: string;
  /** The vendor's page where such a key is made. */
  page: string;
}

export const KEY_TABLE: readonly KeyRow[] = [
  { id: 'elevenlabs', engine: 'Scribe v2', label: 'ElevenLabs API key', usedBy: '2 Transcribe', page: 'https://elevenlabs.io/app/settings/api-keys' },
  { id: 'assemblyai', engine: 'AssemblyAI', label: 'AssemblyAI API key', usedBy: '2 Transcribe', page: 'https://www.assemblyai.com/app/api-keys' },
  { id: 'gemini', engine: 'Gemini', label: 'Google AI Studio API key', usedBy: '2 Transcribe and 3 Translate', page: 'https://aistudio.google.com/app/apikey' },
  { id: 'azure_speech', engine: 'Azure Speech', label: 'Azure Speech resource key', usedBy: '4 Voice', page: 'https://portal.azure.com/#create/Microsoft.CognitiveServicesSpeechServices' },
  { id: 'kiri', engine: 'Kiri TTS', label: 'Kiri TTS API key', usedBy: '4 Voice', page: 'https://kiritts.com/account/api-keys' },
  { id: 'openai', engine: 'OpenAI images', label: 'OpenAI API key', usedBy: '7 Poster', page: 'https://platform.openai.com/api-keys' },
  { id: 'huggingface', engine: 'WhisperX speakers', label: 'Hugging Face token', usedBy: 'Offline add-on', page: 'https://huggingface.co/settings/tokens' },
];

export function keyRow(id: KeyId): KeyRow | undefined {
  return KEY_TABLE.find((k) => k.id === id);
}

export interface KeyStatusView {
  tone: 'ok' | 'warn' | 'error';
  chip: string;
  note: string | null;
}

/** What a key card shows: its last check when there is one, else whether a key is saved. */
export function keyStatusView(saved: boolean, check: CheckResult | null): KeyStatusView {
  switch (check) {
    case 'valid': return { tone: 'ok', chip: 'Key works', note: 'The engine accepted the key.' };
    case 'invalid': return { tone: 'error', chip: 'Key not accepted', note: 'The engine did not accept this key. Paste it again, or make a new one.' };
    case 'unknown': return { tone: 'ok', chip: 'Key saved', note: 'Saved. It could not be checked right now; it is tried on the first run.' };
    default: return saved ? { tone: 'ok', chip: 'Key saved', note: null } : { tone: 'warn', chip: 'Key needed', note: null };
  }
}

/** Whether a failure text speaks of a key: "key" as a whole word, any letter case. */
export function mentionsKey(text: string | null | undefined): boolean {
  return /\bkey\b/i.test(text ?? '');
}
